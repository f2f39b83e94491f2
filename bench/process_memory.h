#pragma once
// Resident memory of another process, read from /proc, for the memory benchmarks.

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

// A value in kB from /proc/<pid>/status (VmRSS, VmHWM, ...), -1 when it cannot be read.
inline long status_kb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Resets the process's peak resident size to its current one (Linux 4.0 and later).
inline bool reset_peak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace bench
