/*
 * Walks through the arguments once and returns either the filled options or the first error.
 * Options not named keep their defaults, and a repeated option overwrites the earlier value. An
 * option's value may be the following argument, in which case the loop index moves past it.
 */
#include "cli/command_line.h"

#include "core/loopback.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace studio {
namespace {

std::optional<int> parse_int(std::string_view text) {
  int value = 0;
  const auto* end = text.data() + text.size();
  // Stopping before the end means trailing text, so "80x" is refused; a number too large for int
  // is reported through ec.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Splits "--name=value" and "--name value" forms; returns the option's value or an error text.
struct OptionValue {
  std::string name;
  std::optional<std::string> value;
};

OptionValue take_option(const std::vector<std::string>& args, std::size_t& index) {
  const std::string& arg = args[index];
  const auto eq = arg.find('=');
  // Only the first "=" separates, and "--host=" counts as an empty value, not a missing one.
  if (eq != std::string::npos) return {arg.substr(0, eq), arg.substr(eq + 1)};
  // Advancing the caller's index keeps the value from being read again as an argument. The next
  // argument is taken even if it starts with "--".
  if (index + 1 < args.size()) return {arg, args[++index]};
  return {arg, std::nullopt};
}

}  // namespace

std::variant<ServerOptions, CommandLineError> parse_command_line(const std::vector<std::string>& args) {
  ServerOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) != 0) {
      if (arg == SERVER_APP_ARGUMENT) continue;
      return CommandLineError{"Unbekanntes Argument: " + arg + ". Aufruf: app/main " +
                              std::string(SERVER_APP_ARGUMENT) + " --host 127.0.0.1 --port 8787 --workers 1"};
    }
    // This flag takes no value, so it must be handled before take_option(), which would swallow
    // the "--port" in "--self-check --port 0".
    if (arg == "--self-check") {
      options.self_check = true;
      continue;
    }
    const OptionValue option = take_option(args, i);
    if (!option.value) return CommandLineError{"Der Option " + option.name + " fehlt ein Wert."};
    const std::string& value = *option.value;
    if (option.name == "--host") {
      if (!is_loopback_host(value)) {
        return CommandLineError{"Der Studio-Server lauscht nur auf der Loopback-Adresse; --host " + value +
                                " ist nicht erlaubt."};
      }
      options.host = equals_ignoring_ascii_case(value, "localhost") ? "127.0.0.1" : value;
    } else if (option.name == "--port") {
      const auto port = parse_int(value);
      if (!port || *port < 0 || *port > 65535) {
        return CommandLineError{"Ungültiger Port: " + value + ". Erlaubt sind 0 bis 65535."};
      }
      options.port = *port;
    } else if (option.name == "--workers") {
      // An unreadable number is an empty optional, which never equals 1, so "one" is refused as
      // well.
      if (parse_int(value) != 1) {
        return CommandLineError{"Der Studio-Server läuft als genau ein Prozess; --workers " + value +
                                " ist nicht erlaubt."};
      }
    } else {
      return CommandLineError{"Unbekannte Option: " + option.name + "."};
    }
  }
  return options;
}

}  // namespace studio
