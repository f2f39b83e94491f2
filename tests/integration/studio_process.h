#pragma once
// Runs the real studio server binary of the product tree in a throw-away project root, as the
// supervisor would start it, and stops it again.

#include "tests/support/temp_dir.h"

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace studio::testing {

// A temporary project root holding the product's static files and version files, with data and
// log folders of its own. The server binary itself stays in the product tree; the root is passed
// through ZIVURERORED_PROJECT_ROOT.
class ProjectRoot {
 public:
  ProjectRoot();
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return scratch_ / "data"; }
  std::filesystem::path log_dir() const { return scratch_ / "logs"; }
  // The environment the server starts with: the root, data and log folders and a pinned time zone.
  std::map<std::string, std::string> environment() const;

 private:
  TempDir temp_;
  std::filesystem::path scratch_;
  std::filesystem::path root_;
};

struct ExitResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Runs the server binary with the given arguments to completion (for start-up refusals). A server
// that is still running after `timeout_ms` is killed and reported with exit code -1.
ExitResult run_server_to_exit(const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, int timeout_ms = 10000);

// A server started on a port chosen by the system; stopped with SIGTERM when destroyed.
class StudioProcess {
 public:
  explicit StudioProcess(const ProjectRoot& root, std::map<std::string, std::string> extra_env = {});
  ~StudioProcess();
  StudioProcess(const StudioProcess&) = delete;
  StudioProcess& operator=(const StudioProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and waits; returns the exit code (or 128 + signal).
  int stop();
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path log_file_;
};

std::filesystem::path server_binary();
std::vector<std::string> standard_arguments(const std::string& port);

}  // namespace studio::testing
