// Runs the launcher's start page server on its own for the browser tests: the studio it asks is
// 127.0.0.1:<studio port> (a stand-in), the logo comes from <logo file>. Prints the page address
// on one line and serves until standard input closes.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "launcher-src/startpage.h"
#include "launcher-ui-other/other_platform.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: start_page_server <studio port> <logo file>\n";
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  const std::string logo((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::vector<launcher::PayloadEntry> payload = {{launcher::startPageLogoPayloadPath, false, logo}};
  launcher::OtherPlatform platform(launcher::OtherPlatformOptions{{}, payload});
  launcher::LauncherContext context(platform);

  auto server = launcher::startStartupWaitServer(context, {"127.0.0.1", std::stoi(argv[1])});
  if (!server) {
    std::cerr << server.error().message() << "\n";
    return 1;
  }
  std::cout << server->address() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  server->stopStartupServer();
  return 0;
}
