/*
 * Runs a table of command lines through parse_command_line() and checks either the resulting
 * options or part of the error text. An empty expected host marks a line that must be refused, so
 * one table covers both outcomes.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

namespace studio {
namespace {

struct Case {
  std::vector<std::string> args;
  std::string host;  // expected host, or "" when the line must be refused
  int port = 0;
  // Searched for inside the message, so a case can pin just the telling words. It is not looked at
  // for accepted lines.
  std::string message_part = {};
  bool self_check = false;
};

TEST(ParseCommandLine, AcceptsLoopbackAndRefusesEverythingElse) {
  const std::vector<Case> cases = {
      {{"app.main:app", "--host", "127.0.0.1", "--port", "8787", "--workers", "1"}, "127.0.0.1", 8787},
      {{}, "127.0.0.1", 8787},
      {{"--host=localhost", "--port=0"}, "127.0.0.1", 0},
      {{"--host", "::1", "--port", "9000"}, "::1", 9000},
      {{"--host", "127.1.2.3"}, "127.1.2.3", 8787},
      {{"--host", "0.0.0.0"}, "", 0, "--host 0.0.0.0 ist nicht erlaubt"},
      {{"--host", "192.168.1.5"}, "", 0, "Loopback"},
      {{"--host", "::"}, "", 0, "Loopback"},
      {{"--host", "::ffff:127.0.0.1"}, "", 0, "Loopback"},
      {{"--host", "localhost.example"}, "", 0, "Loopback"},
      {{"--workers", "2"}, "", 0, "--workers 2 ist nicht erlaubt"},
      {{"--workers", "one"}, "", 0, "--workers one"},
      {{"--port", "65536"}, "", 0, "Ungültiger Port: 65536"},
      {{"--port", "80x"}, "", 0, "Ungültiger Port"},
      {{"--port"}, "", 0, "fehlt ein Wert"},
      {{"--reload"}, "", 0, "fehlt ein Wert"},
      {{"--reload", "yes"}, "", 0, "Unbekannte Option: --reload"},
      {{"other.module:app"}, "", 0, "Unbekanntes Argument: other.module:app"},
      {{"app.main:app", "--self-check"}, "127.0.0.1", 8787, "", true},
      {{"--self-check", "--port", "0"}, "127.0.0.1", 0, "", true},
      {{"--self-check=yes"}, "", 0, "Unbekannte Option: --self-check"},
  };
  for (const Case& c : cases) {
    const auto result = parse_command_line(c.args);
    std::string joined;
    for (const auto& arg : c.args) joined += arg + " ";
    if (c.host.empty()) {
      // ASSERT leaves the test here, because std::get on the wrong alternative would throw and
      // hide which command line failed.
      ASSERT_TRUE(std::holds_alternative<CommandLineError>(result)) << joined;
      EXPECT_NE(std::get<CommandLineError>(result).message.find(c.message_part), std::string::npos)
          << joined << "-> " << std::get<CommandLineError>(result).message;
    } else {
      ASSERT_TRUE(std::holds_alternative<ServerOptions>(result)) << joined;
      EXPECT_EQ(std::get<ServerOptions>(result).host, c.host) << joined;
      EXPECT_EQ(std::get<ServerOptions>(result).port, c.port) << joined;
      EXPECT_EQ(std::get<ServerOptions>(result).self_check, c.self_check) << joined;
    }
  }
}

}  // namespace
}  // namespace studio
