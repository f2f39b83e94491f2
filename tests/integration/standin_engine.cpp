/*
 * Launches the engine script with a fixed argument list plus an optional token, then drives it
 * through one checked HTTP helper that the control calls share. Any answer other than 200 becomes
 * an exception, so a test stops at a setup step that did not take effect.
 */
#include "tests/integration/standin_engine.h"

#include <stdexcept>
#include <vector>

namespace studio::testing {
namespace {

std::vector<std::string> engine_arguments(const std::string& token) {
  std::vector<std::string> args = {"--host", "127.0.0.1", "--port", "0", "--quiet", "--exit-with-stdin"};
  // An empty token leaves the option out altogether.
  if (!token.empty()) {
    args.emplace_back("--token");
    args.push_back(token);
  }
  return args;
}

}  // namespace

StandinEngine::StandinEngine(const std::string& token)
    : process_("the stand-in engine", std::string(ZIVUR_SOURCE_DIR) + "/tests/standin_engine/standin_engine.py",
               engine_arguments(token)) {}

RawResponse StandinEngine::control(const std::string& method, const std::string& path, const std::string& body) const {
  RawResponse answer = request(port(), method, path, {{"Content-Type", "application/json"}}, body);
  if (answer.status != 200) throw std::runtime_error("stand-in refused " + path + ": " + answer.body);
  return answer;
}

// Both parts are joined unescaped, so fault_json must itself be valid JSON: "health" and "null"
// send {"health":null}.
void StandinEngine::fault(const std::string& operation, const std::string& fault_json) {
  control("POST", "/__standin/faults", "{\"" + operation + "\":" + fault_json + "}");
}

void StandinEngine::settings(const std::string& settings_json) { control("POST", "/__standin/settings", settings_json); }

void StandinEngine::reset() { control("POST", "/__standin/reset", "{}"); }

std::string StandinEngine::requests() const { return control("GET", "/__standin/requests", "").body; }

}  // namespace studio::testing
