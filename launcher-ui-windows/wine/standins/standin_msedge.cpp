// Stand-in for msedge.exe in the run-cycle test of the real zivurerored.exe under wine.
//   msedge.exe --app=http://127.0.0.1:<port>/ ...
// fetches the page, shows a window titled with the page's <title>, and closes that window after
// four seconds, as a user would; then it ends with 0.

#include <cwchar>
#include <string>

#include "standin_common.h"

namespace {

// Asks for the page and returns the text between the first title tags, undecoded. The result is
// empty when the connection fails or the tags are missing or out of order, which wmain turns into
// exit code 3.
std::string fetchTitle(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  send(s, request.data(), static_cast<int>(request.size()), 0);
  std::string page;
  char buffer[4096];
  // "Connection: close" makes the server end the stream, so reading until recv returns 0 gets the
  // whole response; an error (negative) ends the loop too, and what has arrived is still searched.
  for (int got; (got = recv(s, buffer, sizeof buffer, 0)) > 0;) page.append(buffer, static_cast<std::size_t>(got));
  closesocket(s);
  const std::size_t open = page.find("<title>");
  const std::size_t close = page.find("</title>");
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  // 7 is the length of "<title>": in "<title>Hi</title>" the tags start at 0 and 9, which leaves 9
  // - 0 - 7 = 2 characters.
  return page.substr(open + 7, close - open - 7);
}

// The timer destroys the window, which sends WM_DESTROY, and that posts the quit message that ends
// the loop in wmain.
LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER) {
    DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::wcsncmp(argv[i], L"--app=http://127.0.0.1:", 23) == 0) port = static_cast<int>(std::wcstol(argv[i] + 23, nullptr, 10));
  }
  WSADATA data;
  if (port == 0 || WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
  const std::string title = fetchTitle(port);
  if (title.empty()) return 3;
  // The first call only measures. With an explicit length no terminator is counted, and the
  // wstring brings its own for c_str().
  std::wstring wideTitle(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, title.data(), static_cast<int>(title.size()), nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, title.data(), static_cast<int>(title.size()), wideTitle.data(), static_cast<int>(wideTitle.size()));

  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = windowProcedure;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"ZivurStandinEdge";
  if (RegisterClassW(&windowClass) == 0) return 4;
  HWND window = CreateWindowExW(0, windowClass.lpszClassName, wideTitle.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10,
                                10, 480, 320, nullptr, nullptr, windowClass.hInstance, nullptr);
  if (window == nullptr) return 5;
  // Without a callback the timer arrives as WM_TIMER in windowProcedure, through the loop below.
  SetTimer(window, 1, 4000, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
