/*
 * Builds the exceptions that end a request. The named helpers pair a fixed HTTP status with the
 * caller's text and return the object; none of them throws, so the call site has to write `throw`
 * itself.
 */
#include "core/api_error.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace studio {

// The base class is initialised first and copies `detail` for what(); only then may the member
// take the string by move.
ApiError::ApiError(int status, std::string detail)
    : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}

ApiError bad_request(std::string detail) { return {400, std::move(detail)}; }
ApiError unauthorized(std::string detail) { return {401, std::move(detail)}; }
ApiError forbidden(std::string detail) { return {403, std::move(detail)}; }
ApiError not_found(std::string detail) { return {404, std::move(detail)}; }
ApiError conflict(std::string detail) { return {409, std::move(detail)}; }
ApiError payload_too_large(std::string detail) { return {413, std::move(detail)}; }
ApiError unsupported_media_type(std::string detail) { return {415, std::move(detail)}; }
ApiError too_many_requests(std::string detail) { return {429, std::move(detail)}; }
ApiError not_implemented(std::string detail) { return {501, std::move(detail)}; }
ApiError bad_gateway(std::string detail) { return {502, std::move(detail)}; }
ApiError service_unavailable(std::string detail) { return {503, std::move(detail)}; }
ApiError gateway_timeout(std::string detail) { return {504, std::move(detail)}; }
ApiError insufficient_storage(std::string detail) { return {507, std::move(detail)}; }

// what() holds a fixed text; the field errors are reachable through errors() alone.
ValidationError::ValidationError(nlohmann::ordered_json errors)
    : std::runtime_error("request validation failed"),
      errors_(std::make_shared<const nlohmann::ordered_json>(std::move(errors))) {}

}  // namespace studio
