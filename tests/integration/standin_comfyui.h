#pragma once
// The stand-in ComfyUI (tests/standin_comfyui/standin_comfyui.py) as a child process of a test, on a
// port the system picks.

#include "tests/integration/standin_process.h"
#include "tests/support/raw_http_client.h"

#include <string>

namespace studio::testing {

class StandinComfyUi {
 public:
  StandinComfyUi();
  StandinComfyUi(const StandinComfyUi&) = delete;
  StandinComfyUi& operator=(const StandinComfyUi&) = delete;

  int port() const { return process_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // One of the stand-in's modes ("ok", "refuse", "error", "tiny", ...), and how many history polls
  // stay pending before the run is done.
  void set_mode(const std::string& mode, int pending_polls = 1);
  // The recorded /prompt bodies and /view queries as a JSON text {"prompts": [...], "views": [...]}.
  std::string requests() const;

 private:
  StandinProcess process_;
};

}  // namespace studio::testing
