#pragma once
// What the supervisor asks of the two services on loopback: is a port open, does a health address
// answer, and which studio server holds port 8787.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace supervisor {

// A TCP connect to 127.0.0.1:<port> succeeds within `limit`.
bool port_is_open(int port, std::chrono::milliseconds limit = std::chrono::seconds(1));

// The HTTP probes give up at once, as if unanswered, when `wake_fd` (if not -1) becomes readable.
// The supervisor passes its stop-signal descriptor, so that a stop request is not kept waiting
// for the probe's time limit.

// GET with a 3-second limit, reading the whole answer: true for a status 200 to 299.
bool http_ok(const std::string& url, int wake_fd = -1);

// GET; a 2xx body parsed as JSON, or nothing (error status, HTML, empty, invalid JSON, no answer).
std::optional<nlohmann::json> read_json(const std::string& url,
                                        std::chrono::milliseconds limit = std::chrono::seconds(3),
                                        int wake_fd = -1);

enum class AppState { free, starting, outdated, current };

struct AppInspection {
  AppState state = AppState::free;
  std::string running_version;  // from the health document, "unbekannt" when absent
  std::string running_build;
};

// How a health document (or its absence) is judged for the installed version and build: no object
// or a status other than "ok" is a server that has not finished starting; another version or
// build id is outdated.
AppInspection classify_health(const std::optional<nlohmann::json>& health, const std::string& app_version,
                              const std::string& build_id);

// "free" when port 8787 is closed, else the classification of its health document.
AppInspection inspect_app_service(const std::string& app_version, const std::string& build_id);

}  // namespace supervisor
