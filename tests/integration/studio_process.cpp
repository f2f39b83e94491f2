/*
 * Runs the built server binary as a child process for tests that need the real program. A
 * ProjectRoot supplies a throw-away folder and the matching environment; run_server_to_exit waits
 * for a run that ends by itself, while StudioProcess keeps a server running and learns its port
 * from the output. Both start through spawn_server and collect the child through wait_for_exit, so
 * that no process outlives its test.
 */
#include "tests/integration/studio_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace studio::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Each entry is split at its first '=', so a value may contain further ones: "A=b=c" gives A
    // with the value "b=c".
    const std::string text = *entry;
    const auto eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  // Settings of the developer's shell must not leak into the server under test.
  for (auto it = env.begin(); it != env.end();) {
    const bool ours = it->first.rfind("ZIVURERORED_", 0) == 0 || it->first.rfind("VELMARANT_", 0) == 0 ||
                      it->first.rfind("ACESTEP_", 0) == 0 || it->first == "MAX_UPLOAD_BYTES";
    it = ours ? env.erase(it) : std::next(it);
  }
  // Applied after the filter, so a test can still set the very names that were just removed from
  // the shell's environment.
  for (const auto& [key, value] : overrides) env[key] = value;
  std::vector<std::string> flat;
  for (const auto& [key, value] : env) flat.push_back(key + "=" + value);
  return flat;
}

// Starts the binary with stdout and stderr going to `output_file`.
pid_t spawn_server(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   const fs::path& output_file) {
  const std::string binary = server_binary().string();
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, which must not change or go away before posix_spawn
  // returns. The same holds for env_text and envp.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = merged_environment(env);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must come after the file has been opened as descriptor 1. Both streams then share one file
  // position and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + binary);
  return pid;
}

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137, so it cannot
// be confused with a plain exit code of 9.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for the child; returns its exit code, or nullopt-like -2 when the deadline passed.
int wait_for_exit(pid_t pid, Clock::time_point deadline) {
  while (true) {
    int status = 0;
    // With WNOHANG the call returns 0 while the child is running, so the deadline can be checked
    // every 10 ms.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return decode_status(status);
    if (Clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

fs::path server_binary() { return fs::path(ZIVUR_PRODUCT_DIR) / "app" / "main"; }

std::vector<std::string> standard_arguments(const std::string& port) {
  return {"app.main:app", "--host", "127.0.0.1", "--port", port, "--workers", "1"};
}

// Only the static files, the version and the build id are copied, so the server finds its project
// root complete while everything it writes stays in the temporary folder.
ProjectRoot::ProjectRoot() : scratch_(temp_.path()), root_(temp_.path() / "root") {
  const fs::path product(ZIVUR_PRODUCT_DIR);
  fs::create_directories(root_ / "app");
  fs::copy(product / "app" / "static", root_ / "app" / "static", fs::copy_options::recursive);
  fs::copy_file(product / "VERSION.txt", root_ / "VERSION.txt");
  fs::copy_file(product / "BUILD_ID.txt", root_ / "BUILD_ID.txt");
}

std::map<std::string, std::string> ProjectRoot::environment() const {
  return {{"ZIVURERORED_PROJECT_ROOT", root_.string()},
          {"ZIVURERORED_DATA_DIR", data_dir().string()},
          {"ZIVURERORED_LOG_DIR", log_dir().string()},
          {"TZ", "Europe/Berlin"}};
}

ExitResult run_server_to_exit(const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, int timeout_ms) {
  TempDir scratch;
  const fs::path output = scratch / "output.txt";
  const pid_t pid = spawn_server(args, env, output);
  int code = wait_for_exit(pid, Clock::now() + std::chrono::milliseconds(timeout_ms));
  // A run that takes too long is killed and then reaped, and is reported as -1. The output so far
  // is still returned.
  if (code == -2) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    code = -1;
  }
  return {code, read_file(output)};
}

StudioProcess::StudioProcess(const ProjectRoot& root, std::map<std::string, std::string> extra_env)
    : log_file_(root.log_dir().parent_path() / "server-output.txt") {
  auto env = root.environment();
  for (auto& [key, value] : extra_env) env[key] = value;
  // Port 0 lets the system choose a free port, so parallel tests do not collide; the real number
  // is read from the output below.
  pid_ = spawn_server(standard_arguments("0"), env, log_file_);

  // The server announces its address on one line once it listens.
  const std::regex announced(R"(http://127\.0\.0\.1:(\d+)/)");
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    std::smatch match;
    const std::string text = fs::exists(log_file_) ? read_file(log_file_) : "";
    if (std::regex_search(text, match, announced)) {
      port_ = std::stoi(match[1]);
      return;
    }
    int status = 0;
    // Notices an early exit at once instead of after 20 seconds. waitpid has already reaped the
    // child, so pid_ is cleared before throwing.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("server exited during start:\n" + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Has to be called here, because the destructor does not run when the constructor throws.
  stop();
  throw std::runtime_error("server did not announce its address:\n" + log());
}

StudioProcess::~StudioProcess() { stop(); }

int StudioProcess::stop() {
  // A second call, such as the destructor's after an explicit stop, does nothing and returns -1.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int code = wait_for_exit(pid_, Clock::now() + std::chrono::seconds(10));
  if (code == -2) {
    // After 10 seconds without a reaction to SIGTERM the server is killed, which shows up as 137.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    code = decode_status(status);
  }
  pid_ = -1;
  return code;
}

std::string StudioProcess::log() const { return fs::exists(log_file_) ? read_file(log_file_) : ""; }

}  // namespace studio::testing
