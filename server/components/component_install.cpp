#include "components/component_install.h"

#include "components/component_status.h"
#include "components/component_support.h"
#include "components/worker_identity.h"
#include "core/api_error.h"
#include "core/files.h"
#include "core/service_account.h"
#include "core/text.h"
#include "proc/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

namespace studio {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct StartFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The worker took the lock and ended at once; its status document and the lock are its own.
struct WorkerEnded : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Who a worker runs as, and how it is started as that account.
struct Runtime {
  std::string user;
  fs::path home;
  // The account the server hands folders and files to; set when the server runs as root.
  std::optional<ServiceAccount> owner;
  std::vector<std::string> prefix;  // "runuser -u <user> --" as root, empty otherwise
};

// The service account when the server runs as root (files it creates are handed to it).
std::optional<ServiceAccount> hand_over_account(const Config& config) {
  return ::geteuid() == 0 ? find_account(config.service_user) : std::nullopt;
}

std::string errno_text(int error) { return std::strerror(error); }

// Gives the directory `path` (never a link) to `account` with `mode`, through its descriptor.
void hand_over_directory(const fs::path& path, const std::optional<ServiceAccount>& account, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw StartFailure(path.string() + ": " + errno_text(errno));
  const bool ok = (!account || ::fchown(fd, account->uid, account->gid) == 0) && ::fchmod(fd, mode) == 0;
  const int error = errno;
  ::close(fd);
  if (!ok) throw StartFailure(path.string() + ": " + errno_text(error));
}

// Replaces `target` with a new file holding `content`: the old entry (a link included) is removed
// first and the new one is created exclusively, so a planted link is never followed.
void write_new_file(const fs::path& target, std::string_view content, mode_t mode,
                    const std::optional<ServiceAccount>& owner,
                    const struct stat* times = nullptr) {
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) throw StartFailure(target.string() + ": " + errno_text(errno));
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw StartFailure(target.string() + ": " + errno_text(errno));
  std::size_t written = 0;
  bool ok = true;
  while (ok && written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  ok = ok && ::fchmod(fd, mode) == 0;
  if (ok && owner) ok = ::fchown(fd, owner->uid, owner->gid) == 0;
  if (ok && times) {
    const struct timespec stamps[2] = {times->st_atim, times->st_mtim};
    ok = ::futimens(fd, stamps) == 0;
  }
  const int error = errno;
  ::close(fd);
  if (!ok) throw StartFailure(target.string() + ": " + errno_text(error));
}

bool writable_and_traversable(const fs::path& path) { return ::access(path.c_str(), W_OK | X_OK) == 0; }

// A program on the server's PATH, or on the system's default one when the server has none.
fs::path program(std::string_view name, const Config& config) {
  const auto found = find_on_path(name, config.search_path.empty() ? SYSTEM_PATH : config.search_path);
  return found ? *found : fs::path();
}

// Creates the missing folders of `folder`, each new one handed to `owner` (when set) with `mode`,
// so that no folder the server makes for the service user stays the server's own.
void create_folders(const fs::path& folder, const std::optional<ServiceAccount>& owner, mode_t mode) {
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty() && !exists_quietly(at) && at != at.parent_path(); at = at.parent_path()) {
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) throw StartFailure(it->string() + ": " + errno_text(errno));
    hand_over_directory(*it, owner, mode);
  }
}

// Who the worker runs as. Looks at the system only and creates nothing, so that a refused start
// leaves no trace: as root the service account must exist and runuser and bash must be found;
// otherwise the server itself must run as that account.
Runtime resolve_component_runtime(const Config& config) {
  const std::string& user = config.service_user;
  Runtime runtime;
  runtime.user = user;
  if (::geteuid() == 0) {
    runtime.owner = find_account(user);
    if (!runtime.owner) throw StartFailure("Der WSL-Laufzeitbenutzer '" + user + "' fehlt.");
    const fs::path runuser = program("runuser", config);
    if (runuser.empty()) {
      throw StartFailure("runuser wurde nicht gefunden; Komponentenupdates können nicht als Laufzeitbenutzer starten.");
    }
    if (program("bash", config).empty()) {
      throw StartFailure("bash wurde nicht gefunden; Komponentenupdates können nicht gestartet werden.");
    }
    runtime.prefix = {runuser.string(), "-u", user, "--"};
    runtime.home = runtime.owner->home;
    return runtime;
  }
  const std::string me = current_account_name().value_or("unknown");
  if (me != user) throw StartFailure("Komponentenupdates müssen als " + user + " laufen; API-Benutzer ist " + me + ".");
  if (const auto account = find_account(user)) runtime.home = account->home;
  return runtime;
}

// The worker's working folder: the account's home, or "/" when it has none.
fs::path working_folder(const Runtime& runtime) {
  std::error_code error;
  return !runtime.home.empty() && fs::is_directory(runtime.home, error) ? runtime.home : fs::path("/");
}

void set_account_environment(std::vector<std::string>& env, const Runtime& runtime) {
  set_environment(env, "HOME", runtime.home.empty() ? "/" : runtime.home.string());
  set_environment(env, "USER", runtime.user);
  set_environment(env, "LOGNAME", runtime.user);
}

// Makes sure the worker can write its lock and status folders: as root they are handed to the
// service account and a probe run as that account confirms it; the server itself must be able to
// write them in any case.
void prepare_component_update_runtime(const Runtime& runtime, const fs::path& lock_dir, const fs::path& status_file) {
  const std::vector<fs::path> paths = {lock_dir, lock_dir.parent_path(), status_file.parent_path()};
  if (runtime.owner) {
    for (const fs::path& folder : {lock_dir.parent_path(), status_file.parent_path()}) {
      create_folders(folder, runtime.owner, 0750);
      hand_over_directory(folder, runtime.owner, 0750);
    }
    hand_over_directory(lock_dir, runtime.owner, 0750);

    // The system's own interpreter: one found through the server's PATH may lie where the service
    // user cannot reach it.
    const auto python = find_on_path("python3", SYSTEM_PATH);
    if (!python) throw StartFailure("python3 wurde nicht gefunden; die Update-Berechtigungen können nicht geprüft werden.");
    SpawnOptions probe;
    probe.executable = runtime.prefix.front();
    probe.argv = runtime.prefix;
    probe.argv.insert(probe.argv.end(),
                      {python->string(), "-c",
                       "import os, sys\n"
                       "bad = [p for p in sys.argv[1:] if not os.access(p, os.W_OK | os.X_OK)]\n"
                       "print(', '.join(bad))\n"
                       "sys.exit(1 if bad else 0)\n"});
    for (const auto& path : paths) probe.argv.push_back(path.string());
    probe.env = current_environment();
    set_account_environment(probe.env, runtime);
    probe.working_dir = "/";
    SplitRun run;
    try {
      run = run_split(probe, std::chrono::seconds(10));
    } catch (const std::exception& error) {
      throw StartFailure(std::string("Berechtigungsprüfung als Laufzeitbenutzer fehlgeschlagen: ") + error.what());
    }
    if (run.timed_out) {
      throw StartFailure("Berechtigungsprüfung als Laufzeitbenutzer fehlgeschlagen: Zeitlimit von 10 s überschritten.");
    }
    if (run.return_code == 1) {
      const std::string listed = or_default(trim(clean_output(run.standard_output)),
                                            or_default(trim(clean_output(run.standard_error)), "unbekannter Pfad"));
      throw StartFailure("Der Laufzeitbenutzer kann Update-/Statuspfade nicht beschreiben: " + listed);
    }
    if (run.return_code != 0) {
      throw StartFailure("Berechtigungsprüfung als Laufzeitbenutzer fehlgeschlagen: Exitcode " +
                         std::to_string(run.return_code) + " " + trim(clean_output(run.standard_error)));
    }
  }
  for (const auto& path : paths) {
    if (!writable_and_traversable(path)) {
      throw StartFailure("Der Laufzeitbenutzer kann das Update-Verzeichnis nicht beschreiben: " + path.string());
    }
  }
}

struct StagedScripts {
  fs::path worker;
  fs::path installer;
  fs::path status_writer;
};

// Copies the scripts off the project root (which may lie on the Windows mount, where the service
// user may not execute files) into the component's own staging folder.
StagedScripts stage_component_update_scripts(const Config& config, const UpdateableComponent& component,
                                             const Runtime& runtime) {
  const fs::path folder = config.component_worker_root / component.id;
  create_folders(folder, runtime.owner, 0750);
  if (runtime.owner) hand_over_directory(folder, runtime.owner, 0750);

  const fs::path writer = config.root / "tools" / "write_install_status";
  // The worker sources the body both component workers share from its own folder.
  std::vector<std::pair<fs::path, mode_t>> copies = {{component.worker_script, 0750},
                                                     {config.root / "tools" / "install_worker.bash", 0640},
                                                     {component.installer_script, 0750},
                                                     {writer, 0640}};
  if (component.id == "vocal-fx") copies.push_back({config.root / "tools" / "demucs_compat_runner", 0640});
  for (const auto& [source, mode] : copies) {
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      throw StartFailure("Komponenten-Skript fehlt: " + source.string());
    }
    write_new_file(folder / source.filename(), read_small_file(source), mode, runtime.owner, &info);
  }
  return {folder / component.worker_script.filename(), folder / component.installer_script.filename(),
          folder / writer.filename()};
}

// The temporary-folder fallback is a predictable name: it must be a real directory that belongs to
// this server (or, once handed over, to the service user), never a link someone planted.
bool trusted_directory(const fs::path& folder, const std::optional<ServiceAccount>& account, std::string& reason) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    reason = errno_text(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode) || (info.st_uid != ::geteuid() && !(account && info.st_uid == account->uid))) {
    reason = "kein eigenes Verzeichnis";
    return false;
  }
  return true;
}

}  // namespace

OpenedLog open_component_update_log(const Config& config, const fs::path& preferred) {
  const fs::path name = preferred.filename();
  const fs::path temporary_base = fs::temp_directory_path() / ("nuvrastudio-" + std::to_string(::geteuid()));
  const fs::path temporary_logs = temporary_base / "logs";
  const std::vector<fs::path> folders = {config.profile_log_dir,
                                         config.log_dir,
                                         config.data_dir / "logs" / "components",
                                         config.linux_data_dir / "logs" / "components",
                                         temporary_logs,
                                         preferred.parent_path()};
  const bool root = ::geteuid() == 0;
  const std::optional<ServiceAccount> account = hand_over_account(config);
  std::vector<std::string> errors;
  std::vector<fs::path> tried;
  for (const auto& folder : folders) {
    const fs::path path = folder / name;
    if (folder.empty() || is_windows_mounted_path(path) ||
        std::find(tried.begin(), tried.end(), path) != tried.end()) {
      continue;
    }
    tried.push_back(path);
    try {
      if (folder == temporary_logs) {
        for (const auto& part : {temporary_base, temporary_logs}) {
          if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) throw StartFailure(errno_text(errno));
          std::string reason;
          if (!trusted_directory(part, account, reason)) throw StartFailure(reason);
        }
      } else {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) throw StartFailure(error.message());
      }
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0660);
      if (fd < 0) throw StartFailure(errno_text(errno));
      bool ok = true;
      if (account) {
        if (folder != temporary_base && folder != temporary_logs) hand_over_directory(folder, account, 0750);
        ok = ::fchown(fd, account->uid, account->gid) == 0 && ::fchmod(fd, 0660) == 0;
      } else {
        ok = ::fchmod(fd, root ? 0660 : 0640) == 0;
      }
      if (!ok) {
        const int error = errno;
        ::close(fd);
        throw StartFailure(errno_text(error));
      }
      return {path, fd};
    } catch (const std::exception& failure) {
      errors.push_back(path.string() + ": " + failure.what());
    }
  }
  if (errors.empty()) throw std::runtime_error("Kein beschreibbarer Linux-Speicherort gefunden.");
  std::string details;
  for (std::size_t i = errors.size() > 3 ? errors.size() - 3 : 0; i < errors.size(); ++i) {
    details += (details.empty() ? "" : " | ") + errors[i];
  }
  throw std::runtime_error("Kein beschreibbares Komponentenprotokoll gefunden: " + details);
}

namespace {

void remove_lock(const fs::path& lock_dir) {
  std::error_code ignored;
  fs::remove_all(lock_dir, ignored);  // the configured path itself; a link there is removed, not followed
}

// Creates `pid_file` with this server's pid unless it exists: whoever creates it first owns the lock.
bool claim_lock(const fs::path& pid_file) {
  const int fd = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string content = std::to_string(::getpid()) + "\n";
  const ssize_t ignored = ::write(fd, content.data(), content.size());
  (void)ignored;
  ::close(fd);
  return true;
}

// Creates the lock with the starter record (this server's pid and start ticks) already inside, so
// that no one takes it for stale before the worker has written its pid: the folder is filled under
// another name and renamed into place, which fails when a lock exists.
void create_lock(const fs::path& lock_dir, const std::string& busy) {
  const auto refused = [&lock_dir](int error) {
    return service_unavailable("Komponentenupdate kann nicht sicher gestartet werden: " + lock_dir.string() + ": " +
                               errno_text(error));
  };
  std::string draft = lock_dir.string() + ".XXXXXX";
  if (!::mkdtemp(draft.data())) throw refused(errno);
  try {
    if (::chmod(draft.c_str(), 0750) != 0) throw refused(errno);
    const auto ticks = process_start_ticks(::getpid());
    write_new_file(fs::path(draft) / "starter.pid", std::to_string(::getpid()) + "\n", 0644, std::nullopt);
    write_new_file(fs::path(draft) / "starter.pid.start", std::to_string(ticks.value_or(0)) + "\n", 0644, std::nullopt);
    if (::renameat2(AT_FDCWD, draft.c_str(), AT_FDCWD, lock_dir.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST || errno == ENOTEMPTY) throw conflict(busy);
      throw refused(errno);
    }
  } catch (const StartFailure& failure) {
    remove_lock(draft);
    throw service_unavailable(std::string("Komponentenupdate kann nicht sicher gestartet werden: ") + failure.what());
  } catch (...) {
    remove_lock(draft);
    throw;
  }
}

// Every start of an installation, here and in the background launcher, looks at the lock, replaces a
// stale one and takes it while holding an exclusive flock on the component's environment folder;
// the kernel releases it when its holder ends.
class InstallGuard {
 public:
  InstallGuard(const fs::path& folder, const std::string& busy) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      throw service_unavailable("Komponentenupdate kann nicht sicher gestartet werden: " + folder.string() + ": " +
                                errno_text(errno));
    }
    // A holder keeps it for a few seconds at most (until its worker has taken the lock).
    for (int attempt = 0; ::flock(fd_, LOCK_EX | LOCK_NB) != 0; ++attempt) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || attempt >= 300) {
        ::close(fd_);
        throw conflict(busy);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~InstallGuard() { ::close(fd_); }
  InstallGuard(const InstallGuard&) = delete;
  InstallGuard& operator=(const InstallGuard&) = delete;

 private:
  int fd_ = -1;
};

// Waits for a worker in the background so that it never lingers as a zombie of this server.
void reap_later(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::string start_worker(const Config& config, const UpdateableComponent& component, const Runtime& runtime) {
  const StagedScripts staged = stage_component_update_scripts(config, component, runtime);
  OpenedLog log;
  try {
    log = open_component_update_log(config, component.log);
  } catch (const std::exception& error) {
    throw StartFailure(error.what());
  }
  const fs::path bash = program("bash", config);
  if (bash.empty()) {
    ::close(log.fd);
    throw StartFailure("bash wurde nicht gefunden; Komponentenupdates können nicht gestartet werden.");
  }
  SpawnOptions options;
  options.argv = runtime.prefix;
  options.argv.insert(options.argv.end(),
                      {bash.string(), staged.worker.string(), component.lock_dir.string(),
                       component.status_file.string(), staged.installer.string(), config.base_python.string(),
                       log.path.string(), staged.status_writer.string()});
  options.executable = options.argv.front();
  options.working_dir = working_folder(runtime);
  options.env = current_environment();
  set_account_environment(options.env, runtime);
  const std::string path = environment_value(options.env, "PATH");
  set_environment(options.env, "PATH", path.empty() ? std::string(SYSTEM_PATH) : path);
  set_environment(options.env, "XDG_CACHE_HOME", (working_folder(runtime) / ".cache").string());
  set_environment(options.env, "ZIVURERORED_SFX_INSTALL_LOG", log.path.string());
  set_environment(options.env, "ZIVURERORED_VOCAL_INSTALL_LOG", log.path.string());
  options.output_fd = log.fd;
  options.new_session = true;
  ProcessIdentity worker;
  try {
    worker = spawn_process(options);
  } catch (const std::exception& error) {
    ::close(log.fd);
    throw StartFailure(error.what());
  }
  ::close(log.fd);

  // The worker takes the lock by creating its `pid` file; from then on it alone writes the status
  // document. One that has not done so in time is given up: creating that file first keeps it from
  // taking the lock later.
  const fs::path pid_file = component.lock_dir / "pid";
  const std::string see_log = " Siehe " + log.path.filename().string() + ".";
  std::optional<int> ended;
  bool taken = false;
  for (int attempt = 0; attempt < 60 && !taken && !ended; ++attempt) {
    taken = exists_quietly(pid_file) || !exists_quietly(component.lock_dir);
    if (!taken && !(ended = poll_exit(worker.pid))) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!taken && !claim_lock(pid_file)) taken = true;
  if (!taken) {
    if (ended) throw StartFailure("Update-Worker wurde sofort mit Exitcode " + std::to_string(*ended) + " beendet." + see_log);
    ::kill(worker.pid, SIGTERM);
    reap_later(worker.pid);
    throw StartFailure("Update-Worker hat die Installationssperre nicht übernommen." + see_log);
  }

  for (int attempt = 0; attempt < 60 && !ended; ++attempt) {
    if (install_worker_active(component.lock_dir, component.expected_worker).active) {
      reap_later(worker.pid);
      return component.name + " wurde zur Aktualisierung gestartet.";
    }
    if ((ended = poll_exit(worker.pid))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    reap_later(worker.pid);
    return component.name + " wird im Hintergrund aktualisiert.";
  }
  if (*ended != 0) throw WorkerEnded("Update-Worker wurde sofort mit Exitcode " + std::to_string(*ended) + " beendet." + see_log);
  return component.name + " wurde zur Aktualisierung gestartet.";
}

}  // namespace

json install_component_update(const Config& config, std::string_view component_id) {
  const auto components = updateable_components(config);
  const UpdateableComponent* component = nullptr;
  for (const auto& candidate : components) {
    if (candidate.id == component_id) component = &candidate;
  }
  if (!component) throw not_found("Diese Komponente kann nicht separat aktualisiert werden.");

  std::lock_guard lock(component_mutex());
  const std::string busy = component->name + " wird bereits bearbeitet.";
  const auto refused = [](const std::exception& failure) {
    return service_unavailable(std::string("Komponentenupdate kann nicht sicher gestartet werden: ") + failure.what());
  };
  // Nothing is created before the account the worker runs as is known to exist.
  Runtime runtime;
  try {
    runtime = resolve_component_runtime(config);
    create_folders(component->lock_dir.parent_path(), runtime.owner, 0750);
  } catch (const StartFailure& failure) {
    throw refused(failure);
  }
  const InstallGuard guard(component->lock_dir.parent_path(), busy);
  std::error_code error;
  if (fs::is_directory(component->lock_dir, error)) {
    if (install_worker_active(component->lock_dir, component->expected_worker).active) throw conflict(busy);
  }
  remove_lock(component->lock_dir);
  create_lock(component->lock_dir, busy);

  try {
    prepare_component_update_runtime(runtime, component->lock_dir, component->status_file);
  } catch (const std::exception& failure) {
    remove_lock(component->lock_dir);
    throw refused(failure);
  }
  std::string message;
  try {
    message = start_worker(config, *component, runtime);
  } catch (const WorkerEnded& ended) {
    throw ApiError(500, std::string("Update konnte nicht gestartet werden: ") + ended.what());
  } catch (const std::exception& failure) {
    remove_lock(component->lock_dir);
    throw ApiError(500, std::string("Update konnte nicht gestartet werden: ") + failure.what());
  }
  return json{{"ok", true}, {"component", component->id}, {"state", "installing"}, {"message", message}};
}

}  // namespace studio
