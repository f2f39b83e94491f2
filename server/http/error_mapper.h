#pragma once
// The one place where a failure becomes an answer. Every route, filter and hook runs under it, and
// the transport uses it as its last line of defence, so all errors share the {"detail": ...} shape.

#include "http/message.h"

#include <exception>

namespace studio {

// Turns the exception `error`, thrown while serving `request`, into the answer:
// - ApiError: its status with {"detail": "<its German text>"};
// - ValidationError: 422 with {"detail": [<field errors>]};
// - a JSON syntax error (nlohmann::json::parse_error): 422 with one "json_invalid" field error,
//   the same answer as the body validation gives for a malformed body;
// - a write refused for want of space (see core/files.h is_disk_full): 507 with DISK_FULL_TEXT,
//   the exception text in the server log;
// - anything else: 500 with a German text naming a fresh diagnosis id. The server log gets the id,
//   method, path and exception text; the answer never carries the exception text.
Response response_for_exception(const Request& request, std::exception_ptr error);

}  // namespace studio
