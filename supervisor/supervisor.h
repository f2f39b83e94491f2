#pragma once
// The service supervisor: makes sure exactly one current studio server (127.0.0.1:8787) and one
// engine REST API (127.0.0.1:8001) run, starts the missing ones as isolated process groups, writes
// their pid files and watches them until one dies or a stop signal arrives; on its way out it stops
// exactly the process groups it started.
//
// Exit codes: 0 stopped by SIGTERM/SIGINT; 2 engine interpreter missing or outside a virtual
// environment; 3 engine or project files missing; 4 port 8787 held by a server that is not current
// and could not be stopped, or without valid health after 90 attempts; 5 port 8001 held without
// valid engine health after 300 attempts; 6 engine not healthy or ended while starting; 7 studio
// server not healthy, ended while starting, wrong build, or health confirmation failed; 10 studio
// server ended with status 0 while running; 11 engine ended with status 0 while running; otherwise
// the status of the child that ended (256 - N for a child ended by signal N); 99 unexpected error.

#include "proc/process.h"
#include "probes.h"
#include "settings.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace supervisor {

// Everything the supervisor prints goes to its standard output and is appended to
// launcher-console.log, flushed line by line.
class Console {
 public:
  // An empty path prints to the standard streams only.
  explicit Console(const std::filesystem::path& log_file);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void print(std::string_view line);
  // For the unexpected-error report: standard error and the log.
  void print_error(std::string_view line);

 private:
  int log_fd_ = -1;
};

// A service this run started.
struct Child {
  studio::ProcessIdentity identity;
  std::optional<int> return_code;  // set once reaped
};

class Supervisor {
 public:
  Supervisor(Settings settings, Environment inherited, Console& console);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  int run();

  // The installation check the provisioning script runs before handing the tree over: the engine
  // interpreter and files, the studio server program, the stop script and the data folders the
  // services need, without starting, patching or stopping anything. Exit codes as for run().
  int self_check();

 private:
  struct StopRequested {
    int signal_number;
  };

  bool check_interpreter();
  bool check_installation();
  bool check_self_check_programs();
  void prepare_folders();
  void prepare_folders_and_patch();
  bool wait_for_existing_app_startup(AppInspection& inspection, int attempts);
  bool stop_owned_stale_app_session(std::chrono::seconds limit = std::chrono::seconds(60));
  std::optional<pid_t> live_own_supervisor() const;
  bool wait_for_http(const std::string& url, Child* child, int attempts, const std::string& label);
  bool wait_for_library_api(int attempts, const std::string& label = "ZivurErored-Datenbank-API");
  int start_and_watch(bool reuse_app);
  int watch();
  void shutdown();
  void terminate_process(Child& child);
  bool open_windows_browser(const std::string& url);

  // Sleeps, or unwinds with StopRequested when a stop signal arrives (once handlers are installed).
  void pause(std::chrono::milliseconds duration);
  // Unwinds with StopRequested when a stop signal is pending (once handlers are installed).
  void stop_if_requested();
  // The HTTP probes, given up as soon as a stop signal arrives, which then unwinds from here.
  bool probe_ok(const std::string& url);
  std::optional<nlohmann::json> probe_json(const std::string& url);
  void install_signal_handling();
  void restore_signal_handling();

  void write_pid_file(const std::string& name, pid_t pid);
  void remove_pid_file(const std::string& name, pid_t pid);

  Settings settings_;
  Environment inherited_;
  Environment service_env_;
  Console& console_;
  std::optional<Child> app_;
  std::optional<Child> api_;
  int signal_fd_ = -1;
};

}  // namespace supervisor
