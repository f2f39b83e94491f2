#pragma once
// A Python stand-in server (tests/standin_*/) as a child process of a test: started with its
// standard input held open, its port read from the first line it prints ("... listening on
// http://host:port"), and ended with the object.

#include <sys/types.h>

#include <string>
#include <vector>

namespace studio::testing {

class StandinProcess {
 public:
  // Runs `script` with `arguments` under python3. The arguments should include --port 0, so that the
  // system picks the port, and --exit-with-stdin, so that the stand-in also ends when the test
  // process dies without ending it. Throws std::runtime_error, naming the stand-in by `name`, when
  // it cannot start or prints no complete first line within 20 s.
  StandinProcess(const std::string& name, const std::string& script, const std::vector<std::string>& arguments);
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  int port() const { return port_; }

 private:
  void stop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // kept open: the stand-in ends when it closes (--exit-with-stdin)
  int port_ = 0;
};

}  // namespace studio::testing
