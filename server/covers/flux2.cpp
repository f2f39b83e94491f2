/*
 * Makes album covers with a local ComfyUI server and stores the address of that server. The
 * address goes through validate_local_service_url both when it is saved and when it is used, so a
 * config file edited by hand meets the same check. generate_album_cover builds the prompt, puts it
 * into the stored workflow, posts that, polls the history until an image appears and downloads it
 * to a temporary file. The file gets its final name only after its size and leading bytes have
 * been checked, and the album row is updated after that. Failures of the ComfyUI job become a 502
 * answer.
 */
#include "covers/flux2.h"

#include "auth/ownership.h"
#include "clients/comfyui_client.h"
#include "core/api_error.h"
#include "core/clock.h"
#include "core/db.h"
#include "core/files.h"
#include "core/json_input.h"
#include "core/loopback.h"
#include "core/text.h"
#include "library/library.h"
#include "library/stored_file.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>

namespace studio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view INVALID_ADDRESS_TEXT = "Bitte eine gültige lokale ComfyUI-Adresse angeben.";
constexpr std::string_view NOT_LOCAL_TEXT =
    "Flux.2 muss über einen lokalen ComfyUI-Server angesprochen werden; öffentliche Serveradressen sind hier nicht "
    "zugelassen.";
constexpr std::string_view QUERY_TEXT = "Die ComfyUI-Adresse darf keine Query- oder Fragmentparameter enthalten.";
constexpr std::string_view WORKFLOW_FORMAT = "ComfyUI API JSON mit {{PROMPT}}-Platzhalter";
constexpr std::string_view NOT_JSON_TEXT = "Die Workflowdatei enthält kein gültiges UTF-8-JSON.";
constexpr std::string_view NO_GRAPH_TEXT = "Der Workflow enthält keinen ComfyUI-API-Graphen.";
constexpr std::string_view NO_PLACEHOLDER_TEXT = "Im positiven Textfeld des Workflows fehlt der Platzhalter {{PROMPT}}.";
constexpr std::string_view NO_SAVE_IMAGE_TEXT = "Der Workflow benötigt einen SaveImage-Ausgabeknoten.";
constexpr std::string_view NO_WORKFLOW_TEXT =
    "Bitte zuerst in der Systemkonfiguration einen ComfyUI-API-Workflow für Flux.2 hinterlegen.";
constexpr std::string_view PLACEHOLDER_GONE_TEXT = "Der Flux.2-Workflow enthält keinen gültigen {{PROMPT}}-Platzhalter mehr.";
constexpr std::string_view NO_PROMPT_ID_TEXT = "ComfyUI hat keine Auftrags-ID zurückgegeben.";
constexpr std::string_view NO_COVER_IN_TIME_TEXT = "Flux.2 hat innerhalb von 15 Minuten kein Cover geliefert.";
constexpr std::string_view TOO_LARGE_TEXT = "Das Cover überschreitet die erlaubte Größe von 40 MB.";
constexpr std::string_view INVALID_IMAGE_TEXT = "ComfyUI hat keine gültige Bilddatei im erwarteten Format geliefert.";
constexpr std::string_view GENERATION_FAILED_PREFIX = "Lokale Flux.2-Covererstellung fehlgeschlagen: ";

constexpr std::string_view PLACEHOLDER_PROMPT = "{{PROMPT}}";
constexpr std::string_view PLACEHOLDER_TITLE = "{{ALBUM_TITLE}}";
constexpr std::string_view PLACEHOLDER_NEGATIVE = "{{NEGATIVE_PROMPT}}";

constexpr std::size_t PROBE_REASON_CHARS = 220;
constexpr std::size_t REFUSAL_CHARS = 700;
constexpr std::size_t STATUS_MESSAGES_CHARS = 600;
constexpr std::size_t FAILURE_REASON_CHARS = 800;
constexpr std::size_t PROMPT_SONG_TITLES = 12;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// curl hands out a string it allocated, which must be given back with curl_free. A part that the
// address lacks gives nothing, so validate_local_service_url can test for the mere presence of a
// user, a query or a fragment.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Counts without overlap: "aaaa" holds "aa" twice. The needle must not be empty, or the search
// would never move on.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Objects and lists, values only; keys stay as they are.
void fill_strings(Json& value, std::string_view prompt, std::string_view title, std::size_t& prompts) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    const std::size_t found = count_occurrences(text, PLACEHOLDER_PROMPT);
    if (found == 0 && text.find("{{") == std::string::npos) return;
    prompts += found;
    // The prompt goes in first and the later replacements run over the result, so their
    // placeholders are filled inside the prompt too: "{{ALBUM_TITLE}} at night" for the album
    // "Tide" becomes "Tide at night". The count above is taken beforehand, so a prompt that itself
    // contains {{PROMPT}} does not add to it.
    text = replace_all(text, PLACEHOLDER_PROMPT, prompt);
    text = replace_all(text, PLACEHOLDER_TITLE, title);
    text = replace_all(text, PLACEHOLDER_NEGATIVE, NEGATIVE_COVER_PROMPT);
  } else if (value.is_structured()) {
    for (auto& item : value) fill_strings(item, prompt, title, prompts);
  }
}

[[noreturn]] void generation_failed(const std::string& reason) {
  throw bad_gateway(std::string(GENERATION_FAILED_PREFIX) + cut_code_points(reason, FAILURE_REASON_CHARS));
}

// A string comes out without its quotes, anything else as compact JSON, so 42 gives the text 42.
// The replace handler keeps dump from throwing on invalid UTF-8 while an error message is being
// built.
std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Null, "", {} and [] count as not set, while 0 and false count as set. An answer with an empty
// "error" and a filled "node_errors" is therefore explained by the latter.
bool is_set(const Json* value) {
  return value != nullptr && !value->is_null() && !(value->is_string() && value->get_ref<const std::string&>().empty()) &&
         !(value->is_structured() && value->empty());
}

// The pointer leads into the object, so it is valid only while that object lives unchanged. A
// value that is not an object gives null, which lets callers look into answers of unknown shape.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::string text_member(const Json& object, std::string_view name, std::string_view fallback) {
  const Json* value = member(object, name);
  if (value == nullptr || value->is_null()) return std::string(fallback);
  return as_text(*value);
}

// The prompt id of ComfyUI's answer to /prompt, or the failure that explains why there is none.
std::string prompt_id_of(const Json& answer) {
  const Json* id = member(answer, "prompt_id");
  // An empty string is no id. An integer is accepted and turned into text, since wait_for_image
  // uses the id as a path part and as a member name: 7 becomes "7".
  if (id != nullptr && ((id->is_string() && !id->get_ref<const std::string&>().empty()) || id->is_number_integer())) {
    return as_text(*id);
  }
  std::string reason;
  if (const Json* error = member(answer, "error"); is_set(error)) {
    reason = as_text(*error);
  } else if (const Json* node_errors = member(answer, "node_errors"); is_set(node_errors)) {
    reason = as_text(*node_errors);
  } else {
    reason = NO_PROMPT_ID_TEXT;
  }
  throw ComfyUiFailure(cut_code_points(reason, REFUSAL_CHARS));
}

struct ImageReference {
  std::string filename;
  std::string subfolder;
  std::string type;
};

// The image of a finished history entry; nothing while it is still running. A failed run throws.
std::optional<ImageReference> image_of(const Json& entry) {
  // The status is looked at before the outputs, so a failed run throws even if one of its nodes
  // has already delivered an image.
  if (const Json* status = member(entry, "status")) {
    const Json* status_text = member(*status, "status_str");
    if (status_text != nullptr && status_text->is_string()) {
      const std::string folded = to_lower(status_text->get<std::string>());
      if (folded == "error" || folded == "failed") {
        const Json* messages = member(*status, "messages");
        const std::string text = messages == nullptr ? std::string() : as_text(*messages);
        throw ComfyUiFailure("Flux.2-Workflow fehlgeschlagen: " + cut_code_points(text, STATUS_MESSAGES_CHARS));
      }
    }
  }
  const Json* outputs = member(entry, "outputs");
  if (outputs == nullptr || !outputs->is_object()) return std::nullopt;
  for (const auto& output : *outputs) {
    const Json* images = member(output, "images");
    // Nodes without images, such as one that outputs only text, are passed over, and the first
    // node that has some supplies its first image. The emptiness test must come before front(),
    // which is undefined on an empty list.
    if (images == nullptr || !images->is_array() || images->empty() || !images->front().is_object()) continue;
    const Json& image = images->front();
    return ImageReference{text_member(image, "filename", ""), text_member(image, "subfolder", ""),
                          text_member(image, "type", "output")};
  }
  return std::nullopt;
}

ImageReference wait_for_image(const ComfyUiClient& client, const std::string& prompt_id, const CoverLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.history_wait;
  while (true) {
    const Json history = client.get_json("/history/" + url_query_value(prompt_id));
    // A missing entry and an entry without an image are treated alike: the loop asks again until
    // the deadline.
    if (const Json* entry = member(history, prompt_id)) {
      if (auto image = image_of(*entry)) return *image;
    }
    // Gives up as soon as the next sleep would end past the deadline. With a wait of 10 s, an
    // interval of 3 s and instant answers it asks at 0, 3, 6 and 9 s and then stops, because 12 is
    // past 10. The test stands after the query, so ComfyUI is asked at least once.
    if (std::chrono::steady_clock::now() + limits.poll_interval > deadline) break;
    std::this_thread::sleep_for(limits.poll_interval);
  }
  throw ComfyUiFailure(std::string(NO_COVER_IN_TIME_TEXT));
}

std::string read_head(const fs::path& file, std::size_t count) {
  std::ifstream in(file, std::ios::binary);
  std::string head(count, '\0');
  in.read(head.data(), static_cast<std::streamsize>(count));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

// Removes a file this request made unless it was handed on.
struct TemporaryFile {
  fs::path path;
  ~TemporaryFile() {
    // Clearing the path is how an owner hands the file on. Do not copy this struct: the copy would
    // remove the same file. Errors are ignored because a destructor must not throw.
    if (path.empty()) return;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

}  // namespace

std::string validate_local_service_url(std::string_view raw) {
  const std::string text = trim(raw);
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (text.empty() || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    throw bad_request(std::string(INVALID_ADDRESS_TEXT));
  }
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!scheme || (to_lower(*scheme) != "http" && to_lower(*scheme) != "https") || !host || host->empty() ||
      url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD)) {
    throw bad_request(std::string(INVALID_ADDRESS_TEXT));
  }
  std::string name = to_lower(*host);
  // curl returns an IPv6 host in its brackets, while the loopback test gets the bare address:
  // "[::1]" becomes "::1".
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  // Only this machine: a name that a resolver could send elsewhere is refused, private network
  // addresses included.
  if (!is_loopback_host(name)) throw bad_request(std::string(NOT_LOCAL_TEXT));
  if (url_part(url.get(), CURLUPART_QUERY) || url_part(url.get(), CURLUPART_FRAGMENT)) {
    throw bad_request(std::string(QUERY_TEXT));
  }
  // The caller's own text is returned, not one rebuilt from the parts, so port and path stay as
  // typed.
  return without_trailing_slashes(text);
}

// The stored file wins over the Config. If it holds an object without "base_url", the built-in
// default is used; if it is missing or does not parse to an object, the address in the Config is.
// The result is unchecked, so callers must pass it through validate_local_service_url.
std::string configured_comfyui_url(const Config& config) {
  std::ifstream in(config.flux2_config_file, std::ios::binary);
  if (in) {
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto parsed = parse_json_input(content);
    if (const Json* document = std::get_if<Json>(&parsed); document != nullptr && document->is_object()) {
      const Json* base_url = member(*document, "base_url");
      if (base_url == nullptr) return std::string(DEFAULT_COMFYUI_URL);
      return without_trailing_slashes(trim(as_text(*base_url)));
    }
  }
  return without_trailing_slashes(trim(config.comfyui_url));
}

Json get_flux2_status(const Config& config) {
  const std::string base_url = validate_local_service_url(configured_comfyui_url(config));
  std::error_code ignored;
  const bool workflow_ready = fs::is_regular_file(config.flux2_workflow_file, ignored);
  const auto failure = probe_system_stats(base_url, std::chrono::milliseconds(4000), std::chrono::milliseconds(1500));
  const bool reachable = !failure.has_value();
  return Json{{"base_url", base_url},
              {"reachable", reachable},
              {"workflow_ready", workflow_ready},
              {"ready", reachable && workflow_ready},
              {"detail", reachable ? std::string("Lokaler ComfyUI-Server erreichbar.")
                                   : "ComfyUI nicht erreichbar: " + cut_code_points(*failure, PROBE_REASON_CHARS)},
              {"workflow_format", WORKFLOW_FORMAT}};
}

Json save_flux2_config(const Config& config, std::string_view base_url) {
  // The check comes before any write, so a refused address leaves the stored one in place.
  const std::string checked = validate_local_service_url(base_url);
  fs::create_directories(config.flux2_config_file.parent_path());
  write_file_atomically(config.flux2_config_file, Json{{"base_url", checked}}.dump());
  return get_flux2_status(config);
}

Json workflow_graph(std::string_view document) {
  auto parsed = parse_json_input(document);
  if (const auto* error = std::get_if<JsonInputError>(&parsed)) {
    // Valid JSON, but deeper than any value this server copies or serialises safely.
    if (error->kind == JsonInputError::Kind::too_deep) {
      throw bad_request("Die Workflowdatei ist zu tief verschachtelt (mehr als " + std::to_string(MAX_JSON_DEPTH) +
                        " Ebenen).");
    }
    throw bad_request(std::string(NOT_JSON_TEXT));
  }
  Json graph = std::get<Json>(std::move(parsed));
  if (graph.is_object()) {
    if (const auto wrapped = graph.find("prompt"); wrapped != graph.end() && wrapped->is_object()) {
      // Both a bare graph and one wrapped as {"prompt": {...}} are accepted. The inner graph is
      // moved out first, because wrapped points into the value that is about to be overwritten.
      Json inner = std::move(*wrapped);
      graph = std::move(inner);
    }
  }
  if (!graph.is_object() || graph.empty()) throw bad_request(std::string(NO_GRAPH_TEXT));
  std::size_t placeholders = 0;
  bool save_image = false;
  for (const auto& node : graph) {
    if (!node.is_object()) continue;
    if (const Json* inputs = member(node, "inputs"); inputs != nullptr && inputs->is_object()) {
      for (const auto& input : *inputs) {
        // Only texts that are direct inputs of a node count here. A placeholder in a nested list
        // or outside "inputs" is not enough, although fill_strings would fill it.
        if (input.is_string()) placeholders += count_occurrences(input.get_ref<const std::string&>(), PLACEHOLDER_PROMPT);
      }
    }
    const Json* class_type = member(node, "class_type");
    if (class_type != nullptr && class_type->is_string() && case_fold(class_type->get<std::string>()) == "saveimage") {
      save_image = true;
    }
  }
  if (placeholders == 0) throw bad_request(std::string(NO_PLACEHOLDER_TEXT));
  if (!save_image) throw bad_request(std::string(NO_SAVE_IMAGE_TEXT));
  return graph;
}

std::size_t fill_workflow_placeholders(Json& graph, std::string_view prompt, std::string_view album_title) {
  std::size_t prompts = 0;
  fill_strings(graph, prompt, album_title, prompts);
  return prompts;
}

std::string quoted_title(std::string_view title) {
  const bool has_single = title.find('\'') != std::string_view::npos;
  const bool has_double = title.find('"') != std::string_view::npos;
  // Double quotes are used only when the title has a single quote and no double one, so Don't
  // becomes "Don't". If both occur, single quotes enclose the title and the inner single ones are
  // escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text(1, quote);
  for (const char c : title) {
    // A plain char may be signed; the bytes of a multi-byte character would then be negative, pass
    // the test for being below 0x20 and be escaped. As unsigned values they are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == quote) {
      text += '\\';
      text += c;
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\t') {
      text += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      text += "\\x";
      // The upper and lower four bits give one digit each: 0x1B yields 1 and 11, written as \x1b.
      text += HEX[byte >> 4];
      text += HEX[byte & 0x0F];
    } else {
      text += c;
    }
  }
  text += quote;
  return text;
}

std::string build_album_cover_prompt(std::string_view user_prompt, std::string_view album_title,
                                     const std::vector<std::string>& song_titles) {
  const std::string own = trim(user_prompt);
  // The user's own text replaces the built prompt entirely and is returned before the length limit
  // at the end applies.
  if (!own.empty()) return own;
  std::string prompt = "Create a premium, cinematic square album cover artwork for a music album titled " +
                       quoted_title(album_title) + ".";
  if (!song_titles.empty()) {
    prompt += " Musical themes and track names for visual inspiration: ";
    for (std::size_t i = 0; i < song_titles.size() && i < PROMPT_SONG_TITLES; ++i) {
      if (i > 0) prompt += "; ";
      prompt += song_titles[i];
    }
    prompt += ".";
  }
  prompt += " Strong central visual, sophisticated composition, high detail, professional record sleeve art, no text, "
            "no lettering, no logos, no watermark, square 1:1 composition.";
  return cut_code_points(prompt, MAX_COVER_PROMPT_CHARS);
}

std::optional<std::string> image_extension(std::string_view head) {
  // The type comes from the leading bytes, not from the name ComfyUI gives the image, and it
  // decides the extension of the stored file. Too short a head matches nothing.
  if (head.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return ".png";
  if (head.starts_with("\xFF\xD8\xFF")) return ".jpg";
  if (head.starts_with("RIFF")) return ".webp";
  return std::nullopt;
}

Json generate_album_cover(const Config& config, const RequestContext& context, const std::string& requested_id,
                          std::string_view user_prompt, const CoverLimits& limits) {
  Json album;
  {
    // The inner block ends the use of the database before the wait for ComfyUI, which can take
    // minutes.
    Db db = Db::read(config.db_path, context);
    album = album_payload(db, requested_id);
  }
  // The id as the database holds it, never the route's text, names the file.
  const std::string album_id = album.at("id").get<std::string>();
  const std::string title = album.at("title").get<std::string>();
  std::vector<std::string> song_titles;
  for (const auto& song : album.at("songs")) song_titles.push_back(song.at("title").get<std::string>());
  const std::string prompt = build_album_cover_prompt(user_prompt, title, song_titles);
  const std::string base_url = validate_local_service_url(configured_comfyui_url(config));

  std::error_code missing;
  if (!fs::exists(config.flux2_workflow_file, missing)) throw conflict(std::string(NO_WORKFLOW_TEXT));
  Json graph;
  {
    std::ifstream in(config.flux2_workflow_file, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string reason;
    // A file that could not be opened has its fail bit set without end of file, so it is reported
    // as unreadable rather than as bad JSON.
    if (!in.good() && !in.eof()) {
      reason = "Datei lässt sich nicht lesen";
    } else if (auto parsed = parse_json_input(content); const auto* error = std::get_if<JsonInputError>(&parsed)) {
      reason = error->message;
    } else {
      graph = std::get<Json>(std::move(parsed));
    }
    if (!reason.empty()) throw ApiError(500, "Der gespeicherte Flux.2-Workflow ist nicht lesbar: " + reason);
  }
  if (fill_workflow_placeholders(graph, prompt, title) == 0) throw conflict(std::string(PLACEHOLDER_GONE_TEXT));

  // The random part gives each run a name of its own, so the new cover does not overwrite the one
  // the album row still names.
  const std::string stem = "album-" + album_id + "-" + random_hex(5);
  fs::create_directories(config.album_cover_dir);
  // The temporary file lies in the cover folder itself, so the later rename stays within one
  // folder.
  TemporaryFile download{config.album_cover_dir / (stem + ".tmp")};
  try {
    const ComfyUiClient client(base_url, limits.connect, limits.operation);
    const std::string prompt_id =
        prompt_id_of(client.post_json("/prompt", Json{{"prompt", graph}, {"client_id", random_hex(16)}}));
    const ImageReference image = wait_for_image(client, prompt_id, limits);
    client.download("/view?filename=" + url_query_value(image.filename) +
                        "&subfolder=" + url_query_value(image.subfolder) + "&type=" + url_query_value(image.type),
                    download.path, limits.max_image_bytes, std::string(TOO_LARGE_TEXT));
  } catch (const ComfyUiFailure& failure) {
    generation_failed(failure.what());
  }

  std::error_code size_error;
  const auto size = fs::file_size(download.path, size_error);
  const auto extension = image_extension(read_head(download.path, 16));
  // On an error file_size returns the largest value of its type, which would pass the minimum
  // test, so size_error has to be checked as well.
  if (size_error || size < limits.min_image_bytes || !extension) throw bad_gateway(std::string(INVALID_IMAGE_TEXT));
  const std::string file_name = stem + *extension;
  fs::rename(download.path, config.album_cover_dir / file_name);
  // Nothing is left at the temporary path now. The object below takes over and removes the file
  // under its final name if the database update throws.
  download.path.clear();
  TemporaryFile stored{config.album_cover_dir / file_name};

  const auto [answer, replaced] = with_db(config.db_path, context, [&](Db& db) {
    // The album is looked up again, because it may have been deleted while ComfyUI was working.
    // This row is read before the update since it still holds the old cover's name, which the
    // update overwrites.
    const auto before = album_owned_row(db, album_id);
    if (!before) throw not_found(std::string(ALBUM_NOT_FOUND_TEXT));
    db.execute("UPDATE albums SET cover_file_name = ?, cover_prompt = ? WHERE id = ? AND " +
                   std::string(OWNED_BY_CURRENT_PROFILE),
               {file_name, prompt, album_id});
    return std::pair{album_payload(db, album_id), before->optional_text("cover_file_name").value_or("")};
  });
  // Reached only when the database work did not throw; from here on the file belongs to the album
  // and must stay.
  stored.path.clear();
  // The replaced cover is removed only once the row names the new one.
  if (!replaced.empty() && replaced != file_name) remove_stored_file(config.album_cover_dir, replaced);
  return answer;
}

}  // namespace studio
