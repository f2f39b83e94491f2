// The studio server is recognised by the stop script through the web-server signature in its
// command line. The server's own command line, the supervisor that starts it and the stop script
// must therefore use the same text.

#include "cli/command_line.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(WebServerSignature, StopScriptUsesTheServersSignature) {
  const std::string script = studio::testing::read_file(std::string(ZIVUR_SOURCE_DIR) + "/tools/stop_wsl.sh");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(script, match, std::regex("\nWEB_SERVER_SIGNATURE='([^']*)'\n")));
  EXPECT_EQ(match[1].str(), studio::WEB_SERVER_SIGNATURE);
}

TEST(WebServerSignature, ServerAcceptsTheCommandLineTheSupervisorBuilds) {
  // The supervisor starts <root>/app/main with the application argument first.
  const std::string command_line = "/mnt/c/Users/a b/zivurerored/" + std::string(studio::SERVER_PROGRAM) + " " +
                                   std::string(studio::SERVER_APP_ARGUMENT) + " --host 127.0.0.1 --port 8787 --workers 1";
  EXPECT_NE(command_line.find(studio::WEB_SERVER_SIGNATURE), std::string::npos);
  const auto parsed = studio::parse_command_line(
      {std::string(studio::SERVER_APP_ARGUMENT), "--host", "127.0.0.1", "--port", "8787", "--workers", "1"});
  ASSERT_TRUE(std::holds_alternative<studio::ServerOptions>(parsed));
  EXPECT_EQ(std::get<studio::ServerOptions>(parsed).port, 8787);
}

}  // namespace
