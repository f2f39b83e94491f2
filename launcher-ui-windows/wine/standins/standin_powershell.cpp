// Stand-in for powershell.exe in the run-cycle test of the real zivurerored.exe under wine.
//   powershell.exe ... -File <root>\tools\start_windows.ps1
// "starts the services": listens on 127.0.0.1:8787, answering every request with a readiness
// record that reports the studio ready in this build's version, and on 127.0.0.1:8001; it stays
// until the stand-in wsl.exe creates the stop file of the root, then closes both and ends with 0.
//   powershell.exe ... -EncodedCommand <script>
// (the Edge profile stop) ends at once with 0: the stand-in Edge ends by itself.

#include <cwchar>
#include <string>

#include "standin_common.h"

namespace {

SOCKET listenOn(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 16) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

void answer(SOCKET client) {
  char buffer[4096];
  (void)recv(client, buffer, sizeof buffer, 0);
  const std::string body = std::string(R"({"ready":true,"stage":"ready","version":")") + ZIVUR_VERSION +
                           R"(","app_ready":true,"library_ready":true,"ai_connected":true,"message":"Bereit.","detail":""})";
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)send(client, response.data(), static_cast<int>(response.size()), 0);
  shutdown(client, SD_SEND);
  closesocket(client);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring script;
  for (int i = 1; i < argc; ++i) {
    if (std::wcscmp(argv[i], L"-EncodedCommand") == 0) return 0;
    if (std::wcscmp(argv[i], L"-File") == 0 && i + 1 < argc) script = argv[i + 1];
  }
  if (script.empty()) return 2;
  // <root>\tools\start_windows.ps1
  std::wstring root = script.substr(0, script.find_last_of(L"\\/"));
  root = root.substr(0, root.find_last_of(L"\\/"));
  const std::wstring stop = standin::stopFile(root);
  DeleteFileW(stop.c_str());

  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 3;
  SOCKET studio = listenOn(8787);
  SOCKET engine = listenOn(8001);
  if (studio == INVALID_SOCKET || engine == INVALID_SOCKET) return 4;
  standin::writeOut("Dienste der Testumgebung laufen auf 8787 und 8001.\r\n");
  while (!standin::fileExists(stop)) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(studio, &readable);
    FD_SET(engine, &readable);
    timeval wait{0, 100000};
    if (select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
    if (FD_ISSET(studio, &readable)) {
      SOCKET client = accept(studio, nullptr, nullptr);
      if (client != INVALID_SOCKET) answer(client);
    }
    if (FD_ISSET(engine, &readable)) {
      SOCKET client = accept(engine, nullptr, nullptr);
      if (client != INVALID_SOCKET) closesocket(client);
    }
  }
  closesocket(studio);
  closesocket(engine);
  DeleteFileW(stop.c_str());
  standin::writeOut("Dienste der Testumgebung beendet.\r\n");
  return 0;
}
