#pragma once
// The server's own log: one line per event on standard error, which the supervisor appends to
// zivurerored-web.log. Lines never carry user texts (lyrics, prompts, passwords).

#include <string_view>

namespace studio {

enum class LogLevel { info, warning, error };

void log_line(LogLevel level, std::string_view text);

inline void log_info(std::string_view text) { log_line(LogLevel::info, text); }
inline void log_warning(std::string_view text) { log_line(LogLevel::warning, text); }
inline void log_error(std::string_view text) { log_line(LogLevel::error, text); }

}  // namespace studio
