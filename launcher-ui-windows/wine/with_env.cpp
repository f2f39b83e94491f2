// Test tool for the wine tests: with_env NAME=VALUE... -- PROGRAM [ARGUMENT...]
//
// Starts PROGRAM with the given environment variables set and passes on its standard handles and
// its exit code. wine sets LOCALAPPDATA, TMP and TEMP of a program started from Linux itself, but a
// program started by another Windows program inherits that program's environment, so the tests can
// point the launcher at temporary folders. Exit code 2: wrong usage; 3: PROGRAM did not start.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "launcher-src/command_line.h"
#include "launcher-ui-windows/wide_text.h"

namespace {

// A standard handle as an inheritable duplicate, or null when the process has none.
HANDLE inheritable(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int i = 1;
  for (; i < argc && std::wcscmp(argv[i], L"--") != 0; ++i) {
    const std::wstring assignment = argv[i];
    const std::size_t equals = assignment.find(L'=');
    if (equals == std::wstring::npos || equals == 0) {
      std::fwprintf(stderr, L"with_env: expected NAME=VALUE, got %ls\n", argv[i]);
      return 2;
    }
    SetEnvironmentVariableW(assignment.substr(0, equals).c_str(), assignment.substr(equals + 1).c_str());
  }
  if (i + 1 >= argc) {
    std::fwprintf(stderr, L"usage: with_env NAME=VALUE... -- PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  std::string commandLine;
  for (int k = i + 1; k < argc; ++k) {
    if (!commandLine.empty()) commandLine.push_back(' ');
    commandLine += launcher::quoteWindowsArgument(launcher::toUtf8(argv[k]));
  }
  std::wstring wideCommandLine = launcher::toWide(commandLine);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable(STD_INPUT_HANDLE);
  startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
  startup.hStdError = inheritable(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(argv[i + 1], wideCommandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::fwprintf(stderr, L"with_env: %ls did not start (error %lu)\n", argv[i + 1], GetLastError());
    return 3;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(exitCode);
}
