#pragma once
// HTTP calls to a local ComfyUI: its status probe, queueing a graph, reading its history and
// downloading a finished image. Only the address given is ever called: redirects are never
// followed and no proxy from the environment is used.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace studio {

// A call that did not give a usable answer: no connection, a broken or stalled transfer, a status
// other than 2xx, an answer that is no JSON, or a download above its limit. what() is the reason
// as the user may read it, never longer than a few hundred characters of the answer.
class ComfyUiFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// GET <base_url>/system_stats without following redirects: nothing when it answers 2xx, else the
// reason ("HTTP 503", what the failed transfer means, in German).
std::optional<std::string> probe_system_stats(const std::string& base_url, std::chrono::milliseconds total,
                                              std::chrono::milliseconds connect);

class ComfyUiClient {
 public:
  // `operation` limits how long a transfer may stall (no byte in that time), not its whole length,
  // so that a large image on a slow disk is not cut off.
  ComfyUiClient(std::string base_url, std::chrono::milliseconds connect, std::chrono::milliseconds operation);

  // GET `path` (with its query) and the answer's JSON. Throws ComfyUiFailure.
  nlohmann::ordered_json get_json(const std::string& path) const;

  // POST `body` as JSON to `path` and the answer's JSON. Throws ComfyUiFailure.
  nlohmann::ordered_json post_json(const std::string& path, const nlohmann::ordered_json& body) const;

  // GET `path` streamed into `target` (created or truncated). A declared length above `max_bytes`
  // or more than `max_bytes` received throws ComfyUiFailure(`too_large_text`); any other failure
  // throws ComfyUiFailure too, except a full disk: ApiError 507 with DISK_FULL_TEXT. `target` is
  // left for the caller to remove on failure.
  void download(const std::string& path, const std::filesystem::path& target, std::uint64_t max_bytes,
                const std::string& too_large_text) const;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::chrono::milliseconds connect_;
  std::chrono::milliseconds operation_;
};

// `text` percent-encoded for a query value (everything but unreserved characters).
std::string url_query_value(std::string_view text);

}  // namespace studio
