#pragma once
// The server's own log: one line per event on standard error, which the supervisor appends to
// zivurerored-web.log. Lines never carry user texts (lyrics, prompts, passwords).

#include <string_view>

namespace studio {

// The file in the log folder that the supervisor appends the server's output to, and which
// Systemkonfiguration offers as the web server's log.
inline constexpr std::string_view STUDIO_SERVER_LOG_NAME = "zivurerored-web.log";

enum class LogLevel { info, warning, error };

void log_line(LogLevel level, std::string_view text);

inline void log_info(std::string_view text) { log_line(LogLevel::info, text); }
inline void log_warning(std::string_view text) { log_line(LogLevel::warning, text); }
inline void log_error(std::string_view text) { log_line(LogLevel::error, text); }

}  // namespace studio
