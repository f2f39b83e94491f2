#pragma once
// The stand-in engine (tests/standin_engine/standin_engine.py) as a child process of a test, on a
// port the system picks, steered through its control API.

#include "tests/integration/standin_process.h"
#include "tests/support/raw_http_client.h"

#include <string>

namespace studio::testing {

class StandinEngine {
 public:
  // With a token, every engine operation needs "Authorization: Bearer <token>".
  explicit StandinEngine(const std::string& token = "");
  StandinEngine(const StandinEngine&) = delete;
  StandinEngine& operator=(const StandinEngine&) = delete;

  int port() const { return process_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // Control calls; bodies are JSON texts. Each throws when the stand-in refuses it.
  void fault(const std::string& operation, const std::string& fault_json);
  void settings(const std::string& settings_json);
  void reset();
  // The recorded engine requests as a JSON text (a list).
  std::string requests() const;

 private:
  RawResponse control(const std::string& method, const std::string& path, const std::string& body) const;

  StandinProcess process_;
};

}  // namespace studio::testing
