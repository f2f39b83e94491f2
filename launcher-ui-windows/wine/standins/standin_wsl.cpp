// Stand-in for wsl.exe in the run-cycle test of the real zivurerored.exe under wine.
//   wsl.exe --list --quiet                  lists Velmarant-ROCm (UTF-16LE with byte-order mark)
//   wsl.exe ... --exec wslpath -a <path>    prints "/" + the path with "/" separators
//   wsl.exe ... --exec bash /<root>/tools/stop_wsl.sh /<root> [--force]
//                                           creates the stop file of the root, waits up to 10 s
//                                           for ports 8787 and 8001 to close and ends with 0

#include <cwchar>
#include <string>

#include "standin_common.h"

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"--list") == 0 && std::wcscmp(argv[2], L"--quiet") == 0) {
    const std::wstring list = L"\uFEFFVelmarant-ROCm\r\n";
    standin::writeOut(std::string(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(wchar_t)));
    return 0;
  }
  int exec = 1;
  while (exec < argc && std::wcscmp(argv[exec], L"--exec") != 0) ++exec;
  if (exec + 1 >= argc) return 2;
  const std::wstring command = argv[exec + 1];
  if (command == L"wslpath" && exec + 3 < argc) {
    std::wstring path = std::wstring(L"/") + argv[exec + 3];
    for (wchar_t& c : path) {
      if (c == L'\\') c = L'/';
    }
    std::string out;
    for (wchar_t c : path) out.push_back(static_cast<char>(c));  // the test's paths are ASCII
    standin::writeOut(out + "\n");
    return 0;
  }
  if (command == L"bash" && exec + 3 < argc) {
    std::wstring root = argv[exec + 3];
    if (!root.empty() && root.front() == L'/') root.erase(0, 1);
    for (wchar_t& c : root) {
      if (c == L'/') c = L'\\';
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 3;
    if (!standin::portAnswers(8787) && !standin::portAnswers(8001)) return 0;
    const std::wstring stop = standin::stopFile(root);
    CreateDirectoryW(stop.substr(0, stop.find_last_of(L'\\')).c_str(), nullptr);
    HANDLE file = CreateFileW(stop.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    for (int i = 0; i < 100; ++i) {
      if (!standin::portAnswers(8787) && !standin::portAnswers(8001)) {
        standin::writeOut("Dienste der Testumgebung gestoppt.\n");
        return 0;
      }
      Sleep(100);
    }
    return 1;
  }
  return 2;
}
