/*
 * Connects the HTTP routes for Flux.2 settings, ComfyUI setup and cover generation to the
 * functions that do the work. Most handlers just wrap a result as JSON; the workflow upload has
 * logic of its own. It streams the file to disk, checks name and size, reads it back, validates
 * the graph and then replaces the stored workflow, so a refused upload leaves the previous one in
 * place.
 */
#include "covers/cover_routes.h"

#include "core/api_error.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "covers/comfyui_setup.h"
#include "http/validate.h"
#include "voices/upload_form.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <limits>

namespace studio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view NOT_A_WORKFLOW_FILE_TEXT = "Bitte eine ComfyUI-API-Workflowdatei im JSON-Format auswählen.";
constexpr std::string_view WORKFLOW_TOO_LARGE_TEXT = "Der Workflow ist größer als 2 MB.";
constexpr std::string_view BROKEN_UPLOAD_TEXT =
    "Die Upload-Anfrage wurde unvollständig oder fehlerhaft übertragen. Bitte versuche es erneut.";

bool json_file_name(std::string_view name) {
  // The length test keeps the subtraction from wrapping on short names. The five bytes may begin
  // inside a multi-byte character, which then simply fails to match; "Flow.JSON" passes.
  return name.size() >= 5 && to_lower(name.substr(name.size() - 5)) == ".json";
}

Response save_config(const Config& config, const Request& request) {
  BodyReader body(request);
  const std::string base_url =
      body.text("base_url", {.min = 8, .max = 240, .fallback = std::string(DEFAULT_COMFYUI_URL)});
  body.finish();
  // The answer is the full status, so the client learns at once whether the new address replies.
  return Response::json(save_flux2_config(config, base_url));
}

Response upload_workflow(const Config& config, Request& request) {
  // The upload is written into this folder, so it has to exist before the form is read.
  fs::create_directories(config.flux2_workflow_file.parent_path());
  UploadForm form(UploadFormSetup{
      .text_fields = {},
      .file_field = "file",
      .folder = config.flux2_workflow_file.parent_path(),
      .temporary_name = ".flux2-workflow-" + random_hex(16) + ".upload",
      .max_file_bytes = MAX_WORKFLOW_BYTES,
      .store_file = [](std::string_view sent) { return json_file_name(sent); },
  });
  // A body that is not a form goes on to the checks below, where a request without a file gets the
  // missing-field error.
  switch (form.read(*request.body_stream)) {
    case FormReadOutcome::complete:
    case FormReadOutcome::not_a_form:
      break;
    case FormReadOutcome::text_too_large:
      throw payload_too_large(std::string(BODY_TOO_LARGE_TEXT));
    case FormReadOutcome::broken:
      throw bad_request(std::string(BROKEN_UPLOAD_TEXT));
  }
  if (!form.has_file()) {
    throw ValidationError(Json::array({Json{{"type", "missing"},
                                            {"loc", Json::array({"body", "file"})},
                                            {"msg", "Field required"},
                                            {"input", nullptr}}}));
  }
  // The name is judged before the size, so a huge file of the wrong kind is reported as the wrong
  // kind.
  if (!json_file_name(form.sent_file_name())) throw bad_request(std::string(NOT_A_WORKFLOW_FILE_TEXT));
  if (form.file_too_large()) throw payload_too_large(std::string(WORKFLOW_TOO_LARGE_TEXT));
  // The random part keeps simultaneous uploads from writing to each other's files.
  const fs::path received = form.keep_as(".flux2-workflow-" + random_hex(16) + ".received");
  std::string document;
  {
    std::ifstream in(received, std::ios::binary);
    document.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::error_code ignored;
  // Removed before validation, because workflow_graph throws on an unusable document and the file
  // would otherwise stay behind.
  fs::remove(received, ignored);
  const Json graph = workflow_graph(document);
  // What is stored is the checked graph, without a "prompt" wrapper, not the bytes that were sent.
  // The replace handler keeps dump from throwing on invalid UTF-8.
  write_file_atomically(config.flux2_workflow_file, graph.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        config.flux2_workflow_file.parent_path() / (".flux2-workflow-" + random_hex(16) + ".tmp"));
  return Response::json(get_flux2_status(config));
}

Response generate_cover(const Config& config, const CoverLimits& limits, const Request& request) {
  BodyReader body(request);
  const std::string prompt = body.text("prompt", {.max = MAX_COVER_PROMPT_CHARS, .fallback = std::string()});
  body.finish();
  // An empty prompt is allowed and leads to one built from the album. The request stays open until
  // the image has arrived or the wait in `limits` runs out.
  return Response::json(generate_album_cover(config, request.context, request.path_param("album_id"), prompt, limits));
}

}  // namespace

void register_cover_routes(Router& router, const Config& config, CoverLimits limits) {
  // The handlers keep this pointer, so the Config must outlive the router. The limits are captured
  // by value.
  const Config* c = &config;
  router.get("/api/system/flux2", [c](Request&) { return Response::json(get_flux2_status(*c)); });
  router.put("/api/system/flux2", [c](Request& r) { return save_config(*c, r); });
  // The screening refuses a declared body far beyond the limit; below that the route applies the
  // 2 MB limit to the file while it is written.
  router.post("/api/system/flux2/workflow", [c](Request& r) { return upload_workflow(*c, r); },
              RouteOptions{.max_body_bytes = MAX_WORKFLOW_BYTES + (1u << 20),
                           .too_large_text = WORKFLOW_TOO_LARGE_TEXT,
                           .streamed_body = true});
  router.get("/api/system/comfyui/setup", [c](Request&) { return Response::json(comfyui_setup_state(*c)); });
  router.post("/api/system/comfyui/install", [c](Request&) { return Response::json(start_comfyui_installation(*c)); });
  router.post("/api/system/comfyui/start", [c](Request&) { return Response::json(start_comfyui_service(*c)); });
  router.post("/api/albums/{album_id}/cover/generate",
              [c, limits](Request& r) { return generate_cover(*c, limits, r); });
}

}  // namespace studio
