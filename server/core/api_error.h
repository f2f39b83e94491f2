#pragma once
// The two failures that feature code throws to end a request. The HTTP layer turns them into the
// answer: an ApiError into its status with {"detail": "<German text>"}, a ValidationError into 422
// with the list of field errors. Anything else that escapes a route is a bug and becomes a 500.
//
// Expected failures of helpers (an exit code, an outside service's status) stay values that the
// caller inspects; only the route decides which ApiError they become.

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace studio {

class ApiError : public std::runtime_error {
 public:
  // `detail` is the German text the user sees; it must not carry secrets or raw exception texts.
  ApiError(int status, std::string detail);

  int status() const { return status_; }
  const std::string& detail() const { return detail_; }

 private:
  int status_;
  std::string detail_;
};

// Named helpers, one per status the server uses, so that call sites read as what went wrong:
// `throw not_found("Song nicht gefunden.");`.
ApiError bad_request(std::string detail);             // 400 refused input
ApiError unauthorized(std::string detail);            // 401 no profile
ApiError forbidden(std::string detail);               // 403
ApiError not_found(std::string detail);               // 404 missing or another profile's row
ApiError conflict(std::string detail);                // 409 taken name, active GPU task
ApiError payload_too_large(std::string detail);       // 413
ApiError unsupported_media_type(std::string detail);  // 415 wrong audio type
ApiError too_many_requests(std::string detail);       // 429 rate limit
ApiError not_implemented(std::string detail);         // 501 not offered by the engine
ApiError bad_gateway(std::string detail);             // 502 an outside tool or service failed
ApiError service_unavailable(std::string detail);     // 503 a prerequisite is missing
ApiError gateway_timeout(std::string detail);         // 504 an outside tool ran out of time
ApiError insufficient_storage(std::string detail);    // 507 a write found the disk full

// What every write that failed for want of space answers, whatever it was writing.
inline constexpr std::string_view DISK_FULL_TEXT =
    "Der Speicherplatz ist voll. Bitte gib auf dem Laufwerk Platz frei und versuche es erneut.";

// A request whose body (or query) broke its declared rules. It carries every field error found,
// each an object {"type", "loc", "msg", ["input"], ["ctx"]}; the answer is 422 {"detail": errors}.
// Build it with http/validate.h rather than by hand so that the entries keep one shape.
class ValidationError : public std::runtime_error {
 public:
  // `errors` must be a JSON array of field-error objects.
  explicit ValidationError(nlohmann::ordered_json errors);

  const nlohmann::ordered_json& errors() const { return *errors_; }

 private:
  // Shared so that the exception stays cheap to copy while it is thrown and caught; the header
  // only needs the forward declaration of the JSON type.
  std::shared_ptr<const nlohmann::ordered_json> errors_;
};

}  // namespace studio
