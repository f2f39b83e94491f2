// Prints the arguments it was given, each in brackets and UTF-8, as the C runtime split its
// command line; the runner's tests read them back to check the quoting. With "--sleep" first it
// waits a minute before that, to stand for a child that outlives its time limit.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "launcher-ui-windows/wide_text.h"

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wstring(argv[1]) == L"--sleep") Sleep(60000);
  std::string text;
  for (int i = 1; i < argc; ++i) {
    text.push_back('[');
    text.append(launcher::toUtf8(argv[i]));
    text.push_back(']');
  }
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  const char* err = "|err";
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), err, 4, &written, nullptr);
  return argc;
}
