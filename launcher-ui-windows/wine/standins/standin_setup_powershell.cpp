// Stand-in for powershell.exe in the first-setup test of the real zivurerored.exe under wine, where
// wine's own cmd.exe runs the real INSTALL_ZIVURERORED.cmd:
//   powershell.exe -NoLogo -NoProfile -ExecutionPolicy Bypass -File <root>\tools\install_windows.ps1
// prints "powershell:" and then each argument in brackets on one line (so that the test reads from
// the setup log what the wrapper ran) and ends with the exit code in the environment variable
// ZIVUR_STANDIN_SETUP_EXIT (0 when it is not set): the test chooses the outcome of the setup there.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string line = "powershell:";
  for (int i = 1; i < argc; ++i) line += " [" + utf8(argv[i]) + "]";
  line += "\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);

  wchar_t chosen[16] = L"";
  if (GetEnvironmentVariableW(L"ZIVUR_STANDIN_SETUP_EXIT", chosen, 16) == 0) return 0;
  return static_cast<int>(std::wcstol(chosen, nullptr, 10));
}
