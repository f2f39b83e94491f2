#pragma once
// The studio server's command line. The supervisor starts it as
//   <root>/app/main app.main:app --host 127.0.0.1 --port 8787 --workers 1
// and the stop script recognises the process by exactly this text, so the form is fixed.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace studio {

// The application argument that marks the studio server's command line.
inline constexpr std::string_view SERVER_APP_ARGUMENT = "app.main:app";
// The server program as the product tree names it; the supervisor starts it by this path.
inline constexpr std::string_view SERVER_PROGRAM = "app/main";
// The web-server signature: the server program, one blank, the application argument. The stop
// script (tools/stop_wsl.sh) recognises the studio server by this text in its command line.
inline constexpr std::string_view WEB_SERVER_SIGNATURE = "app/main app.main:app";
static_assert(WEB_SERVER_SIGNATURE.size() == SERVER_PROGRAM.size() + 1 + SERVER_APP_ARGUMENT.size() &&
                  WEB_SERVER_SIGNATURE.starts_with(SERVER_PROGRAM) && WEB_SERVER_SIGNATURE.ends_with(SERVER_APP_ARGUMENT),
              "the signature is the program, one blank, the application argument");
inline constexpr int DEFAULT_SERVER_PORT = 8787;

struct ServerOptions {
  std::string host = "127.0.0.1";  // always a loopback address
  int port = DEFAULT_SERVER_PORT;  // 0 lets the system choose (tests)
  // --self-check: check the configuration, open and migrate the database, print one line, exit
  // (0 all well, 1 otherwise) without listening. The start script runs it after a refresh.
  bool self_check = false;
};

// A refused command line: the German text to print.
struct CommandLineError {
  std::string message;
};

// Parses the arguments after the program name. The server only ever listens on loopback and runs
// as exactly one process, so any other host or a worker count other than 1 is refused rather than
// silently ignored.
std::variant<ServerOptions, CommandLineError> parse_command_line(const std::vector<std::string>& args);


}  // namespace studio
