#include "http/error_mapper.h"

#include "core/api_error.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "http/validate.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <string>

namespace studio {

namespace {

// Ten upper-case hexadecimal digits: short enough to read out over the phone, long enough that two
// failures of one day never share an id.
std::string new_diagnosis_id() {
  std::string id = random_hex(5);
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

Response internal_error(const Request& request, std::string_view what) {
  const std::string id = new_diagnosis_id();
  log_error("Diagnose-ID " + id + ": " + request.method + " " + request.path + ": " + std::string(what));
  return Response::detail(500, "Interner Fehler im ZivurErored-Server. Diagnose-ID " + id +
                                   "; Details stehen im Server-Protokoll.");
}

// A write that found no space is for the user to resolve, not a fault of the server: the answer
// says what to do, the log keeps which write it was.
Response disk_full(const Request& request, std::string_view what) {
  log_warning("Speicherplatz voll: " + request.method + " " + request.path + ": " + std::string(what));
  return Response::detail(507, DISK_FULL_TEXT);
}

}  // namespace

Response response_for_exception(const Request& request, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& api_error) {
    return Response::detail(api_error.status(), api_error.detail());
  } catch (const ValidationError& validation_error) {
    return Response::json({{"detail", validation_error.errors()}}, 422);
  } catch (const nlohmann::ordered_json::parse_error& parse_error) {
    const std::size_t position = parse_error.byte > 0 ? parse_error.byte - 1 : 0;
    return Response::json({{"detail", nlohmann::ordered_json::array({json_invalid_error(position, parse_error.what())})}},
                          422);
  } catch (const std::exception& unexpected) {
    if (is_disk_full(unexpected)) return disk_full(request, unexpected.what());
    return internal_error(request, unexpected.what());
  } catch (...) {
    return internal_error(request, "exception of unknown type");
  }
}

}  // namespace studio
