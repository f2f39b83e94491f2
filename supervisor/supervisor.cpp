/*
 * Starts the engine API and the studio server or reuses running ones, waits until they answer over
 * HTTP, and then watches the ones it started until one ends or a stop signal arrives. run() checks
 * the installation, settles who holds the two ports and hands over to start_and_watch();
 * shutdown() then ends the children before the exit code is returned. app_ and api_ are filled
 * just for processes started here, so reused services are left running. Signals are blocked and
 * read from signal_fd_; the waiting helpers turn them into a StopRequested exception that unwinds
 * to run().
 */
#include "supervisor.h"

#include "cli/command_line.h"
#include "core/files.h"
#include "core/text.h"
#include "vae_patch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Codes 2 to 7 tell at which stage a start failed. 10 and 11 replace the 0 of a service that ended
// by itself, which would otherwise read as a successful run. Other positive service codes are
// passed on as they are, so a number from this list may also stem from a service.
constexpr int EXIT_INTERPRETER = 2;
constexpr int EXIT_FILES_MISSING = 3;
constexpr int EXIT_APP_PORT = 4;
constexpr int EXIT_API_PORT = 5;
constexpr int EXIT_API_START = 6;
constexpr int EXIT_APP_START = 7;
constexpr int EXIT_APP_ENDED_CLEANLY = 10;
constexpr int EXIT_API_ENDED_CLEANLY = 11;

constexpr std::size_t STOP_OUTPUT_TAIL = 6000;

// write() may accept just a part, so the loop drops what was taken and goes on: of 100 bytes with
// 60 accepted, 40 remain for the next round. An interrupted call is repeated.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a closed console must not stop the services
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// A missing or unreadable file gives an empty string, not an error. The readers of pid files rely
// on this: an empty text matches no pid.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The test for a regular file is needed because folders usually carry the execute permission too.
bool is_executable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// file_size() returns the largest unsigned value when it fails, which would pass the "> 0" test;
// the final look at the error code rules that out.
bool is_non_empty_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && fs::file_size(path, error) > 0 && !error;
}

// The exit code for a service that ended while it should be running.
int exit_code_for(int return_code, int clean_exit_code) {
  if (return_code == 0) return clean_exit_code;
  // An exit status keeps just its low byte, so a negative code is mapped to the byte it would end
  // up as: -9 becomes 247 and -15 becomes 241.
  if (return_code < 0) return 256 + return_code;
  return return_code;
}

}  // namespace

// An empty path means no log file. A failed open leaves -1 in log_fd_, and printing then reaches
// the console alone. O_APPEND keeps the lines of earlier sessions, and O_CLOEXEC keeps the
// descriptor out of programs started later.
Console::Console(const fs::path& log_file) {
  if (log_file.empty()) return;
  log_fd_ = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

Console::~Console() {
  if (log_fd_ >= 0) ::close(log_fd_);
}

// The line break is joined on first, so a line normally goes out in one write and is less likely
// to be mixed with the output of other writers.
void Console::print(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  write_all(STDOUT_FILENO, text);
  if (log_fd_ >= 0) write_all(log_fd_, text);
}

void Console::print_error(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  write_all(STDERR_FILENO, text);
  if (log_fd_ >= 0) write_all(log_fd_, text);
}

Supervisor::Supervisor(Settings settings, Environment inherited, Console& console)
    : settings_(std::move(settings)), inherited_(std::move(inherited)), console_(console) {}

// Covers exits that did not pass through shutdown(). After a shutdown this does nothing, since
// signal_fd_ is already -1.
Supervisor::~Supervisor() { restore_signal_handling(); }

// The signals must be blocked before they can be read from a descriptor; otherwise their default
// action would end the supervisor and leave its services behind. SFD_NONBLOCK lets
// stop_if_requested() look for a signal without waiting. run() calls this after the port checks
// and before the first service is started.
void Supervisor::install_signal_handling() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  signal_fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

void Supervisor::restore_signal_handling() {
  if (signal_fd_ < 0) return;
  // A signal that arrived during the shutdown has been answered by it; unblocking it would end the
  // supervisor before it reports its exit code.
  signalfd_siginfo info{};
  while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  ::close(signal_fd_);
  // With -1, pause() falls back to a plain sleep and stop_if_requested() does nothing.
  signal_fd_ = -1;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  ::sigprocmask(SIG_UNBLOCK, &signals, nullptr);
}

// Waits for the given time but wakes early for a signal, in which case StopRequested is thrown
// from here. The deadline is fixed once and the remainder recomputed each round, so an interrupted
// poll does not lengthen the wait.
void Supervisor::pause(std::chrono::milliseconds duration) {
  if (signal_fd_ < 0) {
    std::this_thread::sleep_for(duration);
    return;
  }
  const auto deadline = Clock::now() + duration;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd waiting{signal_fd_, POLLIN, 0};
    // The remainder can be slightly negative here, and poll() treats a negative timeout as waiting
    // without limit, hence the lower bound of 0.
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) stop_if_requested();
    // When poll() itself fails, sleeping for the remainder keeps this loop from spinning.
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(left);
    if (Clock::now() >= deadline) return;
  }
}

// Takes one signal from the descriptor, if there is one, and throws. A second signal stays pending
// until restore_signal_handling() discards it. Code that calls the waiting helpers must therefore
// have its processes recorded in app_ or api_ beforehand, or shutdown() will not find them.
void Supervisor::stop_if_requested() {
  signalfd_siginfo info{};
  if (signal_fd_ >= 0 && ::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    console_.print("Beendigungssignal " + std::to_string(info.ssi_signo) +
                   " empfangen; ZivurErored-Dienste werden kontrolliert heruntergefahren …");
    throw StopRequested{static_cast<int>(info.ssi_signo)};
  }
}

bool Supervisor::probe_ok(const std::string& url) {
  const bool ok = http_ok(url, signal_fd_);
  // A signal that came while the probe ran wins over its answer.
  stop_if_requested();
  return ok;
}

std::optional<nlohmann::json> Supervisor::probe_json(const std::string& url) {
  auto document = read_json(url, std::chrono::seconds(3), signal_fd_);
  stop_if_requested();
  return document;
}

// The atomic write keeps another supervisor from reading half a number. run() creates the runtime
// folder before the first call.
void Supervisor::write_pid_file(const std::string& name, pid_t pid) {
  studio::write_file_atomically(settings_.runtime_dir() / name, std::to_string(pid) + "\n");
}

// The file is removed just while it still names this process. If a newer session has replaced 4100
// with 5200, removing 4100 leaves the newer entry alone.
void Supervisor::remove_pid_file(const std::string& name, pid_t pid) {
  const fs::path file = settings_.runtime_dir() / name;
  if (studio::trim(read_text(file)) == std::to_string(pid)) {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}

bool Supervisor::check_interpreter() {
  if (!is_executable_file(settings_.python)) {
    console_.print("FEHLER: Die Python-Umgebung von nuvrastudio fehlt. nuvrastudio ueber Menuepunkt 1 reparieren.");
    return false;
  }
  // The built-in default path is not tested for this; a configured one must lie in a virtual
  // environment. For /venv/bin/python the file looked for is /venv/pyvenv.cfg, two levels up. This
  // works because the settings keep the interpreter's link: the resolved path would lead to the
  // system's folders.
  if (settings_.python_explicit) {
    const fs::path venv_config = settings_.python.parent_path().parent_path() / "pyvenv.cfg";
    std::error_code error;
    if (!fs::exists(venv_config, error)) {
      console_.print("FEHLER: Der konfigurierte Python-Pfad gehoert nicht zu einer virtuellen Umgebung: " +
                     settings_.python.string());
      console_.print("Erwartete venv-Konfiguration: " + venv_config.string());
      return false;
    }
  }
  return true;
}

// Gathers the missing files before reporting, so one run names them together. An empty file counts
// as missing, which catches a copy that broke off at zero bytes. For the studio server just the
// tree's file is looked at here, not whether it may be executed.
bool Supervisor::check_installation() {
  const fs::path& engine = settings_.engine_dir;
  const fs::path required[] = {engine / "acestep" / "api_server.py", engine / "acestep" / "api" / "server_cli.py",
                               engine / "acestep" / "handler.py", engine / "requirements-rocm-linux.txt",
                               settings_.root / studio::SERVER_PROGRAM};
  std::vector<fs::path> missing;
  for (const fs::path& file : required) {
    if (!is_non_empty_file(file)) missing.push_back(file);
  }
  if (missing.empty()) return true;
  console_.print("FEHLER: Installationsdateien fehlen:");
  for (const fs::path& file : missing) console_.print("  - " + file.string());
  console_.print("Bitte nuvrastudio ueber Menuepunkt 1 reparieren.");
  return false;
}

// The programs a start relies on beyond the engine: the studio server must be executable, and the
// stop script must be there for a stale session to be ended.
bool Supervisor::check_self_check_programs() {
  std::vector<std::string> problems;
  // This is the program that is really started, possibly a copy outside the tree, whereas
  // check_installation() looks at the tree's own file.
  if (!is_executable_file(settings_.server_program)) {
    problems.push_back("  - " + settings_.server_program.string() + " (nicht ausfuehrbar)");
  }
  const fs::path stop_script = settings_.root / "tools" / "stop_wsl.sh";
  if (!is_non_empty_file(stop_script)) problems.push_back("  - " + stop_script.string());
  if (problems.empty()) return true;
  console_.print("FEHLER: Installationsdateien fehlen:");
  for (const std::string& line : problems) console_.print(line);
  console_.print("Bitte nuvrastudio ueber Menuepunkt 1 reparieren.");
  return false;
}

// Folders that exist already are accepted, while a failure throws and so ends the start before a
// service runs. service_env_ is filled here and must be ready before start_and_watch(), which
// hands it to both services. The engine's files stay untouched, which is why self_check() can use
// this step alone.
void Supervisor::prepare_folders() {
  for (const char* name : {"music", "voices", "takes"}) fs::create_directories(settings_.data_dir / name);
  for (const fs::path& folder : runtime_folders(settings_)) fs::create_directories(folder);
  service_env_ = service_environment(inherited_, settings_);
}

// The patch has to come before the engine is started, because a running Python process keeps the
// code it has loaded. If it cannot be applied, the start goes on with a hint.
void Supervisor::prepare_folders_and_patch() {
  prepare_folders();
  const PatchResult patch = patch_acestep_rocm_vae_chunking(settings_.engine_dir);
  console_.print(patch.message);
  if (!patch.applied) {
    console_.print(
        "HINWEIS: ACE-Step-VAE-Chunking wurde nicht geaendert; bei Referenz-Audio kann weiterhin hoher VRAM-Bedarf "
        "auftreten.");
  }
}

// The caller's inspection is overwritten on each attempt and holds the last answer even when false
// is returned. With 90 attempts, progress is printed after 15, 30, 45, 60 and 75; the 90th is left
// out because the caller reports the outcome.
bool Supervisor::wait_for_existing_app_startup(AppInspection& inspection, int attempts) {
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    inspection = inspect_app_service(settings_.app_version, settings_.build_id);
    if (inspection.state != AppState::starting) return true;
    if (attempt % 15 == 0 && attempt < attempts) {
      console_.print("ZivurErored-Port " + std::to_string(APP_PORT) +
                     " ist belegt; der vorhandene Webserver startet noch (" + std::to_string(attempt) + "s).");
    }
    pause(1s);
  }
  return false;
}

// A pid file can outlive its process and the number can be given to another one, so the content is
// believed just after several checks against the running process.
std::optional<pid_t> Supervisor::live_own_supervisor() const {
  const std::string text = studio::trim(read_text(settings_.runtime_dir() / "launcher.pid"));
  // At most nine digits are accepted: 999999999 still fits a 32-bit pid, so neither the conversion
  // nor the cast can overflow.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const pid_t pid = static_cast<pid_t>(std::stol(text));
  if (pid <= 1 || pid == ::getpid() || !studio::process_start_ticks(pid)) return std::nullopt;
  // Command line and working folder must both point to this root, so a supervisor of another
  // installation is not mistaken for this one.
  const std::string expected = (settings_.root / "tools" / "launcher").string();
  if (studio::process_command_line(pid).find(expected) == std::string::npos) return std::nullopt;
  if (studio::process_working_dir(pid) != settings_.root) return std::nullopt;
  return pid;
}

bool Supervisor::stop_owned_stale_app_session(std::chrono::seconds limit) {
  // The pid decides just which message is printed; the stop script runs in both cases.
  if (const auto supervisor_pid = live_own_supervisor()) {
    console_.print("Veraltete ZivurErored-Sitzung erkannt (Supervisor PID " + std::to_string(*supervisor_pid) +
                   "); beende ausschließlich die verifizierten Prozesse dieser Installation …");
  } else {
    console_.print(
        "Kein aktiver Supervisor-PID auffindbar. Pruefe verwaiste ZivurErored-Listener anhand von Port, "
        "Kommandozeile, Benutzer und Arbeitsverzeichnis …");
  }
  const fs::path stop_script = settings_.root / "tools" / "stop_wsl.sh";
  std::error_code error;
  if (!fs::is_regular_file(stop_script, error)) {
    console_.print("Gezieltes Stoppskript fehlt: " + stop_script.string());
    return false;
  }

  studio::SpawnOptions options;
  // Started through bash, the script needs no execute permission of its own. It gets the inherited
  // environment, not the services' one with its changed HOME and PATH.
  options.executable = "/bin/bash";
  options.argv = {"/bin/bash", stop_script.string(), settings_.root.string(), "--force"};
  options.working_dir = settings_.root;
  options.env = flatten(inherited_);
  studio::CapturedRun result;
  try {
    result = studio::run_captured(options, limit);
  } catch (const std::exception& failure) {
    console_.print(std::string("Gezieltes Beenden der alten Sitzung fehlgeschlagen: ") + failure.what());
    return false;
  }
  if (result.timed_out) {
    console_.print("Gezieltes Beenden der alten Sitzung fehlgeschlagen: Zeitlimit von " +
                   std::to_string(limit.count()) + " s ueberschritten.");
    return false;
  }
  // Keeps the last 6000 bytes: of 6500, the first 500 are dropped. Trailing line breaks go as
  // well, because print() adds one.
  std::string tail = result.output.size() > STOP_OUTPUT_TAIL ? result.output.substr(result.output.size() - STOP_OUTPUT_TAIL)
                                                              : result.output;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  if (!tail.empty()) console_.print(tail);
  if (result.return_code != 0) {
    console_.print("Stoppskript wurde mit Exitcode " + std::to_string(result.return_code) + " beendet.");
    return false;
  }
  // The script's word is not enough: the port itself must be closed.
  const auto deadline = Clock::now() + std::min<std::chrono::seconds>(limit, 12s);
  // The wait is the smaller of the limit and 12 seconds: a limit of 5 waits 5, one of 60 waits 12.
  // The port is tried before the deadline is looked at, so at least one attempt is made.
  while (true) {
    if (!port_is_open(APP_PORT, 250ms)) {
      console_.print("Der alte ZivurErored-Webserver ist nachweislich nicht mehr erreichbar.");
      return true;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(250ms);
  }
  console_.print("Der alte ZivurErored-Webserver belegt den Port weiterhin. Es wird kein zweiter Server gestartet.");
  return false;
}

// Each round probes first, then checks whether the process has ended, then pauses a second. The
// child is null for a service started by someone else, where just the number of rounds can end the
// wait. The printed seconds count rounds, so slow probes make the real time longer.
bool Supervisor::wait_for_http(const std::string& url, Child* child, int attempts, const std::string& label) {
  for (int elapsed = 0; elapsed < attempts; ++elapsed) {
    if (probe_ok(url)) {
      console_.print(label + " ist bereit (" + std::to_string(elapsed + 1) + "s).");
      return true;
    }
    if (child != nullptr) {
      if (const auto code = studio::poll_exit(child->identity.pid)) {
        // Recording the code tells terminate_process() that there is nothing left to wait for.
        child->return_code = code;
        console_.print(label + " wurde waehrend des Starts mit Exitcode " + std::to_string(*code) + " beendet.");
        return false;
      }
    }
    pause(1s);
  }
  console_.print("Zeitueberschreitung: " + label + " antwortet nach " + std::to_string(attempts) + "s nicht.");
  return false;
}

// Stricter than wait_for_http(): the answer must be classified as current for this version and
// build. It takes no child because it also serves for a reused server.
bool Supervisor::wait_for_library_api(int attempts, const std::string& label) {
  for (int elapsed = 0; elapsed < attempts; ++elapsed) {
    const auto health = probe_json(APP_HEALTH);
    if (classify_health(health, settings_.app_version, settings_.build_id).state == AppState::current) {
      console_.print(label + " ist bereit (" + std::to_string(elapsed + 1) + "s).");
      return true;
    }
    pause(1s);
  }
  console_.print("Zeitueberschreitung: " + label + " liefert nach " + std::to_string(attempts) +
                 "s keine gueltige Health-Antwort.");
  return false;
}

// Ends the service in stages: SIGTERM, up to 3 seconds of waiting, SIGKILL, then up to 2 more. A
// negative pid addresses the whole process group, so helpers started by the service are reached as
// well. A service that has already ended skips the wait, but its group is still cleared.
void Supervisor::terminate_process(Child& child) {
  const pid_t pid = child.identity.pid;
  // The single process is signalled just when the group could not be, and not once its exit code
  // is known, since the number might by then belong to another process.
  if (::kill(-pid, SIGTERM) != 0 && errno != ESRCH && !child.return_code) ::kill(pid, SIGTERM);
  if (!child.return_code) child.return_code = studio::wait_exit(pid, 3s);
  if (child.return_code) {
    // Descendants that outlived the leader still belong to the service's group.
    ::kill(-pid, SIGKILL);
    return;
  }
  if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) ::kill(pid, SIGKILL);
  child.return_code = studio::wait_exit(pid, 2s);
  if (!child.return_code) {
    console_.print("WARNUNG: Prozessgruppe " + std::to_string(pid) + " konnte nicht bestaetigt beendet werden.");
  }
}

bool Supervisor::open_windows_browser(const std::string& url) {
  // Through the distribution's interop; cmd.exe lies on the Windows folders of PATH.
  fs::path cmd;
  std::string path = inherited_.count("PATH") ? inherited_.at("PATH") : std::string();
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const fs::path candidate = fs::path(path.substr(start, end - start)) / "cmd.exe";
    // An empty entry, as in "/usr/bin::/mnt/c", has end equal to start and is skipped; joined with
    // the name it would mean a cmd.exe in the current folder.
    if (end > start && is_executable_file(candidate)) {
      cmd = candidate;
      break;
    }
    start = end + 1;
  }
  if (cmd.empty()) return false;
  studio::SpawnOptions options;
  options.executable = cmd;
  options.argv = {"cmd.exe", "/c", "start", "", url};
  options.env = flatten(inherited_);
  try {
    // A stop signal that arrives during these up to 8 seconds stays pending and is answered at the
    // next pause(). A failure here leads to a hint to open the address by hand, not to a failed
    // start.
    const studio::CapturedRun run = studio::run_captured(options, 8s);
    return !run.timed_out && run.return_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// The pid files are removed after both services have been dealt with. Signal handling is restored
// last, so that a second CTRL+C cannot cut the shutdown short.
void Supervisor::shutdown() {
  console_.print("Beende die von dieser ZivurErored-Sitzung gestarteten Dienste …");
  if (app_) terminate_process(*app_);
  if (api_) terminate_process(*api_);
  if (app_) remove_pid_file("zivurerored-web.pid", app_->identity.pid);
  if (api_) remove_pid_file("acestep-api.pid", api_->identity.pid);
  remove_pid_file("launcher.pid", ::getpid());
  restore_signal_handling();
}

// Leaves when a started service ends or when pause() throws for a signal. The web server is
// checked first, so its code decides if both ended within the same round. With both services
// reused there is nothing to check, and the loop runs until a signal comes.
int Supervisor::watch() {
  while (true) {
    if (app_ && !app_->return_code) {
      if (const auto code = studio::poll_exit(app_->identity.pid)) {
        app_->return_code = code;
        console_.print("FEHLER: nuvrastudio-Webserver wurde unerwartet beendet (Exitcode " + std::to_string(*code) +
                       "). Siehe das Webserver-Protokoll im Protokollordner.");
        return exit_code_for(*code, EXIT_APP_ENDED_CLEANLY);
      }
    }
    if (api_ && !api_->return_code) {
      if (const auto code = studio::poll_exit(api_->identity.pid)) {
        api_->return_code = code;
        console_.print("FEHLER: ACE-Step wurde unerwartet beendet (Exitcode " + std::to_string(*code) +
                       "). Siehe acestep-api.log.");
        return exit_code_for(*code, EXIT_API_ENDED_CLEANLY);
      }
    }
    pause(1s);
  }
}

// The engine comes first and must answer before the studio server is started. Early returns do no
// clean-up of their own: run() calls shutdown() after them, which also ends an engine started here
// when the web server fails.
int Supervisor::start_and_watch(bool reuse_app) {
  // The engine API.
  if (probe_ok(API_HEALTH)) {
    console_.print("ACE-Step-API ist per Health-Endpunkt erreichbar und wird wiederverwendet.");
    console_.print("Neue ROCm-/VAE-Einstellungen greifen erst nach vollstaendigem Neustart dieses API-Prozesses.");
  } else {
    console_.print("Starte ACE-Step 1.5 REST-API (PyTorch/ROCm)...");
    studio::SpawnOptions options;
    options.executable = settings_.python;
    // The script path is relative and depends on the working folder being the engine's. The -u
    // switch turns off Python's output buffering, so the log shows the last lines even after a
    // crash.
    options.argv = {settings_.python.string(), "-u", "acestep/api_server.py", "--host", "127.0.0.1",
                    "--port", std::to_string(API_PORT), "--no-init"};
    options.working_dir = settings_.engine_dir;
    options.env = flatten(service_env_);
    options.output_log = settings_.api_log();
    // The process is stored before the first wait, because that wait may throw StopRequested and
    // shutdown() ends just what is stored.
    api_ = Child{studio::spawn_process(options), std::nullopt};
    write_pid_file("acestep-api.pid", api_->identity.pid);
    if (!wait_for_http(API_HEALTH, &*api_, 300, "ACE-Step-API")) {
      console_.print("Details: " + settings_.api_log().string());
      return EXIT_API_START;
    }
  }

  // The studio server.
  if (reuse_app) {
    // The server was found current before the engine was started, which can take 300 rounds, so it
    // is asked again here.
    if (!wait_for_library_api(30)) {
      console_.print(
          "FEHLER: Die vorhandene ZivurErored-Version antwortet, aber die Bibliothek liefert keine gueltige "
          "Songliste. Es wird kein zweiter Webserver auf demselben Port gestartet.");
      return EXIT_APP_START;
    }
    console_.print("ZivurErored " + settings_.app_version +
                   " und Bibliotheksdatenbank sind bereit; bestehender Dienst wird wiederverwendet.");
  } else {
    console_.print("Starte nuvrastudio-Weboberflaeche...");
    studio::SpawnOptions options;
    options.executable = settings_.server_program;
    // argv[0] is the tree's path of the program, also for a copy run from elsewhere, so the
    // command line carries the web-server signature.
    options.argv = {(settings_.root / studio::SERVER_PROGRAM).string(), std::string(studio::SERVER_APP_ARGUMENT),
                    "--host", "127.0.0.1", "--port", std::to_string(APP_PORT), "--workers", "1"};
    options.working_dir = settings_.root;
    options.env = flatten(service_env_);
    options.output_log = settings_.web_log();
    app_ = Child{studio::spawn_process(options), std::nullopt};
    write_pid_file("zivurerored-web.pid", app_->identity.pid);
    if (!wait_for_http(APP_HEALTH, &*app_, 90, "zivurerored-Webserver / Bibliotheksdatenbank")) {
      console_.print("Details: " + settings_.web_log().string());
      return EXIT_APP_START;
    }
    // The wait above accepts an HTTP success without looking at the build; this step makes sure
    // the answer comes from the expected one.
    if (classify_health(probe_json(APP_HEALTH), settings_.app_version, settings_.build_id).state !=
        AppState::current) {
      console_.print("FEHLER: Der gestartete Webserver meldet nicht den erwarteten Build " + settings_.app_version +
                     " (" + settings_.build_id + ").");
      return EXIT_APP_START;
    }
    if (!wait_for_library_api(30)) {
      console_.print("FEHLER: ZivurErored antwortet, aber /api/library liefert keine gueltige Songliste.");
      return EXIT_APP_START;
    }
  }

  // Browser and banner.
  const bool browser_opened = !settings_.external_browser && open_windows_browser(APP_URL);
  console_.print("");
  console_.print("ZIVURERORED-DIENSTE SIND GESTARTET; KI-VERBINDUNG WIRD VOM WINDOWS-LAUNCHER NOCH BESTAETIGT");
  console_.print(std::string("Adresse: ") + APP_URL);
  if (settings_.external_browser) {
    console_.print("Der Windows-App-Launcher oeffnet die Oberflaeche in einem eigenen App-Fenster.");
  } else if (!browser_opened) {
    console_.print("Browserstart ueber WSL-Interop nicht moeglich. Bitte URL manuell oeffnen.");
  }
  console_.print("Beim ersten Song werden die ACE-Step-Modellgewichte heruntergeladen.");
  console_.print("Die erste Generierung kann deshalb deutlich laenger dauern.");
  console_.print("Logs: " + settings_.log_dir.string());
  console_.print("Dieses Fenster geoeffnet lassen. STRG+C beendet die von nuvrastudio gestarteten Dienste.");

  return watch();
}

// Runs the checks of a start without starting a service or looking at the ports, but it does
// create the data and runtime folders.
int Supervisor::self_check() {
  if (!check_interpreter()) return EXIT_INTERPRETER;
  if (!check_installation() || !check_self_check_programs()) return EXIT_FILES_MISSING;
  prepare_folders();
  console_.print("ZivurErored-Supervisor " + settings_.app_version + " (" + settings_.build_id +
                 ") Selbsttest bestanden: Python-Umgebung, ACE-Step-Dateien, Studio-Server und Datenordner " +
                 settings_.data_dir.string() + " sind in Ordnung.");
  return 0;
}

int Supervisor::run() {
  console_.print("ZIVURERORED " + settings_.app_version + " - WSL Startdiagnose");
  console_.print("Projektordner: " + settings_.root.string());
  console_.print("ROCm-Rechenmodus: bfloat16 (AMD-Stabilitaetsprofil)");
  console_.print("Python: " + settings_.python.string());
  console_.print("ACE-Step: " + settings_.engine_dir.string());
  console_.print("Protokolle: " + settings_.log_dir.string());

  if (!check_interpreter()) return EXIT_INTERPRETER;
  if (!check_installation()) return EXIT_FILES_MISSING;
  prepare_folders_and_patch();

  // The blocks below leave neither "starting" nor "outdated" behind: such a server becomes current
  // during the wait, is stopped and counted as free, or ends the run with code 4. Their order
  // matters, because a server that was starting may turn out to be outdated once it answers.
  AppInspection app = inspect_app_service(settings_.app_version, settings_.build_id);
  if (app.state == AppState::starting) {
    console_.print("Port " + std::to_string(APP_PORT) +
                   " ist bereits belegt. Warte auf den Abschluss eines moeglichen ZivurErored-Kaltstarts ...");
    // The result can be ignored, since app holds the last state seen.
    wait_for_existing_app_startup(app, 90);
    if (app.state == AppState::starting && stop_owned_stale_app_session()) app.state = AppState::free;
  }
  if (app.state == AppState::outdated) {
    console_.print("Veralteter ZivurErored-Backend-Build erkannt (" + app.running_version + ", " + app.running_build +
                   "); installiert ist " + settings_.app_version + " (" + settings_.build_id + ").");
    if (!stop_owned_stale_app_session()) {
      console_.print(
          "FEHLER: Die alte Sitzung konnte nicht sicher beendet werden. Bitte prüfe launcher-exe.log und "
          "launcher-console.log. Es wurde kein zweiter Webserver gestartet.");
      return EXIT_APP_PORT;
    }
    app.state = AppState::free;
  }
  if (app.state == AppState::starting) {
    console_.print("FEHLER: Auf Port " + std::to_string(APP_PORT) +
                   " antwortet nach 90 Sekunden keine gueltige ZivurErored-Health-API. Es wird kein zweiter "
                   "Webserver gestartet. Bitte pruefe launcher-wsl-console.log und nuvrastudio-web.log.");
    return EXIT_APP_PORT;
  }

  // An open port without a healthy answer may belong to an engine that is still loading, so it
  // gets time to finish. Unlike on the studio's port, the holder is not stopped. Once it is
  // healthy, start_and_watch() finds and reuses it.
  if (port_is_open(API_PORT) && !http_ok(API_HEALTH)) {
    console_.print("Port " + std::to_string(API_PORT) +
                   " ist bereits belegt. Warte auf die Bereitschaft des vorhandenen ACE-Step-Prozesses ...");
    if (!wait_for_http(API_HEALTH, nullptr, 300, "bereits laufende ACE-Step-API")) {
      console_.print("FEHLER: Auf Port " + std::to_string(API_PORT) +
                     " antwortet nach 300 Sekunden keine gueltige ACE-Step-Health-API. Es wird kein zweiter "
                     "API-Prozess gestartet.");
      return EXIT_API_PORT;
    }
  }

  fs::create_directories(settings_.runtime_dir());
  // Written before the services start, so that a later supervisor can recognise this session
  // through live_own_supervisor().
  write_pid_file("launcher.pid", ::getpid());
  install_signal_handling();
  int code = 0;
  try {
    code = start_and_watch(app.state == AppState::current);
  } catch (const StopRequested&) {
    console_.print("");
    console_.print("zivurerored wird beendet...");
    // A requested stop counts as a successful run, unlike a service that ended by itself.
    code = 0;
  } catch (...) {
    // Without this, an exception such as a failed start of the web server would leave the engine
    // running.
    shutdown();
    throw;
  }
  shutdown();
  return code;
}

}  // namespace supervisor
