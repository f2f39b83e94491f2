#include "tests/integration/standin_comfyui.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace studio::testing {

StandinComfyUi::StandinComfyUi() {
  const std::string script = std::string(ZIVUR_SOURCE_DIR) + "/tests/standin_comfyui/standin_comfyui.py";
  std::vector<std::string> args = {std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3",
                                   script, "--port", "0", "--quiet", "--exit-with-stdin"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rc == 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{out_pipe[0], POLLIN, 0};
    if (::poll(&waiting, 1, 200) <= 0) continue;
    char buffer[256];
    const ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out_pipe[0]);
  if (rc != 0 || line.find('\n') == std::string::npos) {
    stop();
    throw std::runtime_error("the stand-in ComfyUI did not start: " + line);
  }
  line.resize(line.find('\n'));
  port_ = std::stoi(line.substr(line.rfind(':') + 1));
}

StandinComfyUi::~StandinComfyUi() { stop(); }

void StandinComfyUi::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

void StandinComfyUi::set_mode(const std::string& mode, int pending_polls) {
  const RawResponse answer = request(port_, "POST", "/__standin/settings", {{"Content-Type", "application/json"}},
                                     R"({"mode":")" + mode + R"(","pending_polls":)" + std::to_string(pending_polls) + "}");
  if (answer.status != 200) throw std::runtime_error("stand-in refused mode " + mode);
}

std::string StandinComfyUi::requests() const { return request(port_, "GET", "/__standin/requests", {}, "").body; }

}  // namespace studio::testing
