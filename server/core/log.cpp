#include "core/log.h"

#include "core/clock.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace studio {

void log_line(LogLevel level, std::string_view text) {
  static std::mutex mutex;
  const char* tag = level == LogLevel::error ? "ERROR" : level == LogLevel::warning ? "WARN" : "INFO";
  std::string line = "[" + now_iso() + "] " + tag + " ";
  // Control characters from outside texts must not forge further log lines.
  for (const char c : text) {
    line += (static_cast<unsigned char>(c) < 0x20 && c != '\t') ? ' ' : c;
  }
  line += '\n';
  const std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace studio
