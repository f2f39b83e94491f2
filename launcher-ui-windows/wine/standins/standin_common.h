#pragma once
// What the Windows stand-ins of the run-cycle test share: loopback sockets and the stop file
// through which the stand-in wsl.exe ends the stand-in services.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

namespace standin {

// "<root>\.runtime\standin-services.stop": present while the services are asked to end.
inline std::wstring stopFile(std::wstring root) {
  while (!root.empty() && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
  return root + L"\\.runtime\\standin-services.stop";
}

inline bool fileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// True when a connection to 127.0.0.1:`port` is accepted.
inline bool portAnswers(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  closesocket(s);
  return connected;
}

inline void writeOut(const std::string& bytes) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace standin
