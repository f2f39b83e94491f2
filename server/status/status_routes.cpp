/*
 * Answers three GET routes that tell how far the server, its library and the music engine are up,
 * and reads the engine's model list. The health route consults the database alone, while the
 * status route asks the engine for its health and then its models. The startup route tests the
 * library, the engine's reachability, the shape of its answer and its status word in turn, and
 * stops at the first that is not met. The status route also refreshes the shared DefaultModel,
 * which guards its name with a mutex.
 */
#include "status/status_routes.h"

#include "core/db.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

namespace studio {
namespace {

using Json = nlohmann::ordered_json;

// Bounds error and status texts that come from elsewhere before they go into "detail".
constexpr std::size_t DETAIL_LIMIT = 300;

// The table name is joined into the SQL because a name cannot be bound as a parameter, so pass
// literals only, never request data. COUNT(*) without grouping yields exactly one row even for an
// empty table, which is why the result is dereferenced unchecked.
std::int64_t count_rows(const Config& config, const char* table) {
  Db db = Db::read(config.db_path, RequestContext{});
  return db.query_one(std::string("SELECT COUNT(*) AS n FROM ") + table)->integer("n");
}

// Compares the whole word without regard to case: "Ready" passes, while "not ready" and an empty
// text do not.
bool reports_ready(const std::string& status) {
  const std::string lowered = to_lower(status);
  return lowered == "ok" || lowered == "healthy" || lowered == "ready";
}

// Names the kind of an unexpected health answer for the user, so [] becomes "Liste". "Objekt" is
// what remains after the other tests.
std::string json_kind(const Json& value) {
  if (value.is_string()) return "Text";
  if (value.is_array()) return "Liste";
  if (value.is_number()) return "Zahl";
  if (value.is_boolean()) return "Wahrheitswert";
  if (value.is_null()) return "null";
  return "Objekt";
}

// A missing or null status gives an empty text, which startup_ready reports as a missing field.
// Other non-string values are written as JSON, so true becomes "true" and is not accepted as
// ready.
std::string status_text(const Json& health) {
  const auto status = health.find("status");
  if (status == health.end() || status->is_null()) return "";
  return status->is_string() ? status->get<std::string>() : status->dump();
}

// A database error is not caught here, unlike in startup_ready, where it is an expected stage of
// starting up.
Response health(const Config& config) {
  return Response::json(Json{
      {"status", "ok"},
      {"version", config.app_version},
      {"build_id", config.app_build_id},
      {"library_count", count_rows(config, "songs")},
      {"voice_count", count_rows(config, "voices")},
      {"library_api", {{"song_rename", true}, {"song_rename_method", "POST"}, {"albums", true}, {"stems", true}}},
      {"shutdown_api", {{"quit_request", true}, {"force_stop_request", true}}},
  });
}

Response engine_status(const Config& config, const AceClient& engine, DefaultModel& default_model) {
  Json envelope;
  try {
    // The envelope is kept unopened at first, so that this catch covers only a failed request; an
    // error inside the envelope surfaces when it is unwrapped further down.
    envelope = engine.ace_request_envelope("GET", "/health", STATUS_HEALTH_TIMEOUT);
  } catch (const EngineError& error) {
    return Response::json(Json{{"connected", false},
                               {"api_url", config.ace_step_url},
                               {"error", error.detail()},
                               {"models", Json::array()},
                               {"version", config.app_version}});
  }

  Json models = Json::array();
  // Both start as null so that the answer carries these fields even when no default model or no
  // error exists.
  Json model_name = nullptr;
  Json model_info_error = nullptr;
  try {
    ModelInventory inventory = read_model_inventory(engine, STATUS_MODELS_TIMEOUT);
    models = std::move(inventory.models);
    if (inventory.default_model) model_name = *inventory.default_model;
    // Also called with no name, which clears an earlier one. When reading the inventory fails,
    // this line is not reached and the previous name stays in place.
    default_model.set(inventory.default_model);
  } catch (const EngineError& error) {
    // A missing model list never makes the engine count as disconnected; /health alone decides.
    model_info_error = error.detail();
  }

  // An engine that answers its health check with an error of its own fails the route (502).
  Json health_data = unwrap_payload(std::move(envelope));
  return Response::json(Json{{"connected", true},
                             {"api_url", config.ace_step_url},
                             {"health", std::move(health_data)},
                             {"models", std::move(models)},
                             {"default_model", std::move(model_name)},
                             {"model_info_error", std::move(model_info_error)},
                             {"version", config.app_version}});
}

// Builds the one record shape shared by the stages. Without a count the "library_count" key is
// left out rather than set to null, as happens in the database stage.
Json readiness(bool ready, std::string_view stage, const Config& config, bool library_ready,
               std::optional<std::int64_t> library_count, std::string_view message, std::string_view detail) {
  Json record{{"ready", ready},
              {"stage", stage},
              {"version", config.app_version},
              {"app_ready", library_ready},
              {"library_ready", library_ready},
              {"ai_connected", ready}};
  if (library_count) record["library_count"] = *library_count;
  record["message"] = message;
  record["detail"] = detail;
  return record;
}

// Evaluated afresh on every call: the launcher polls it while the services come up.
Response startup_ready(const Config& config, const AceClient& engine) {
  std::int64_t songs = 0;
  // The library comes first because the later answers include its count. Any standard exception
  // becomes a "not yet" answer, so a polling caller gets a regular record instead of a failed
  // request.
  try {
    songs = count_rows(config, "songs");
  } catch (const std::exception& error) {
    return Response::json(readiness(false, "database", config, false, std::nullopt,
                                    "Die Musikbibliothek wird noch vorbereitet.",
                                    cut_code_points(error.what(), DETAIL_LIMIT)));
  }

  // Shared by the engine stages: the library is known to be ready by now, so only message and
  // detail differ.
  const auto not_yet = [&](std::string_view message, const std::string& detail) {
    return Response::json(readiness(false, "ai", config, true, songs, message, cut_code_points(detail, DETAIL_LIMIT)));
  };
  Json data;
  try {
    data = engine.ace_request("GET", "/health", READINESS_HEALTH_TIMEOUT);
  } catch (const EngineError& error) {
    return not_yet("Warte auf die echte Verbindung zur Musik-KI ACE-Step.", error.detail());
  }
  // Must precede status_text, which looks up a key and so expects an object.
  if (!data.is_object()) {
    return not_yet("ACE-Step hat noch keine gültige Health-Antwort geliefert.", "Unerwartete Antwort: " + json_kind(data));
  }
  const std::string status = status_text(data);
  if (!reports_ready(status)) {
    return not_yet("ACE-Step antwortet, meldet sich aber noch nicht als bereit.",
                   "ACE-Step-Status: " + (status.empty() ? std::string("Statusfeld fehlt") : status));
  }
  return Response::json(readiness(true, "ready", config, true, songs, "ZivurErored und ACE-Step sind vollständig verbunden.",
                                  "Die Anwendung kann jetzt geöffnet werden."));
}

// The model names of an OpenRouter-style list: its ids without the "acestep/" prefix.
ModelInventory inventory_from_router_list(const Json& list) {
  ModelInventory inventory{Json::array(), std::nullopt};
  for (const Json& entry : list) {
    // Unusable entries are skipped so that one of them does not cost the whole list.
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
    std::string name = entry["id"].get<std::string>();
    // Cuts after the last slash: "acestep/abc" becomes "abc", a name without a slash stays whole,
    // and "acestep/" leaves nothing and is skipped.
    if (const auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (name.empty()) continue;
    // The first usable entry becomes the default. Its is_default is true because the list is still
    // empty when the record is built, before push_back adds it.
    if (!inventory.default_model) inventory.default_model = name;
    inventory.models.push_back(Json{{"name", name}, {"is_default", inventory.models.empty()}, {"is_loaded", true}});
  }
  return inventory;
}

// Accepts both answer shapes: an array is read as a router list, an object by its "models" and
// "default_model" keys. Anything else, or a key of the wrong type, yields an empty list or no
// default rather than an error.
ModelInventory inventory_from_payload(const Json& data) {
  if (data.is_array()) return inventory_from_router_list(data);
  ModelInventory inventory{Json::array(), std::nullopt};
  if (!data.is_object()) return inventory;
  if (const auto list = data.find("models"); list != data.end() && list->is_array()) inventory.models = *list;
  // A blank name counts as no default; a usable one is kept as it was sent, untrimmed.
  if (const auto name = data.find("default_model"); name != data.end() && name->is_string() &&
                                                     !trim(name->get<std::string>()).empty()) {
    inventory.default_model = name->get<std::string>();
  }
  return inventory;
}

}  // namespace

// Falls back to the second path only when the engine answers 404 to the first; every other error
// is rethrown unchanged. The timeout is passed to each request separately, so the fallback can
// take longer than one timeout.
ModelInventory read_model_inventory(const AceClient& engine, std::chrono::milliseconds timeout) {
  try {
    return inventory_from_payload(engine.ace_request("GET", "/v1/model_inventory", timeout));
  } catch (const EngineError& error) {
    if (error.kind() != EngineError::Kind::http_status || error.http_status() != 404) throw;
  }
  return inventory_from_payload(engine.ace_request("GET", "/v1/models", timeout));
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later set from
// another thread.
std::optional<std::string> DefaultModel::get() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

void DefaultModel::set(std::optional<std::string> name) {
  const std::lock_guard<std::mutex> lock(mutex_);
  name_ = std::move(name);
}

// The handlers keep references, so config, engine and default_model must live as long as the
// router can call them.
void register_status_routes(Router& router, const Config& config, const AceClient& engine, DefaultModel& default_model) {
  router.get("/api/health", [&config](Request&) { return health(config); });
  router.get("/api/status", [&config, &engine, &default_model](Request&) {
    return engine_status(config, engine, default_model);
  });
  router.get("/api/startup-ready", [&config, &engine](Request&) { return startup_ready(config, engine); });
}

}  // namespace studio
