/*
 * Writes one log record for a failed generation request and strips the user's own words from it
 * first. The texts to hide are expanded into search forms, longest first, and replaced in the
 * error and in the trail of steps; the finished record then goes to the first folder that accepts
 * it. A failure while building or writing the record leaves the entry with its id and without a
 * path, so the caller can still quote the id.
 */
#include "generation/diagnostics.h"

#include "core/clock.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <system_error>

namespace studio {
namespace {

namespace fs = std::filesystem;

// Shorter texts are left alone, since replacing something like "abc" everywhere would tear up
// ordinary words of the error.
constexpr std::size_t MIN_REDACTED_CHARS = 4;
constexpr std::size_t MIN_REDACTED_LINE_CHARS = 8;
// Counted in bytes, because the cut-off search compares raw bytes; an umlaut counts twice here.
constexpr std::size_t MIN_CUT_OFF_BYTES = 8;
constexpr std::size_t MAX_EXCEPTION_CHARS = 1200;
constexpr std::string_view LOG_FILE_NAME = "generation-errors.log";

// The text as it stands between the quotes of a JSON string.
std::string json_string_body(const std::string& text) {
  // With the replace handler, broken UTF-8 becomes a replacement character; the default handler
  // would throw and cost the whole record.
  const std::string quoted = nlohmann::ordered_json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// Collects the search strings in a set, so a text that equals its trimmed or JSON form is searched
// once.
std::vector<std::string> redaction_candidates(const std::vector<std::string>& user_texts) {
  std::set<std::string> found;
  const auto add = [&found](const std::string& text, std::size_t min_chars) {
    if (code_point_length(text) < min_chars) return;
    found.insert(text);
    found.insert(json_string_body(text));
  };
  for (const std::string& text : user_texts) {
    add(text, MIN_REDACTED_CHARS);
    add(trim(text), MIN_REDACTED_CHARS);
    for (const std::string& line : split_lines(text)) add(trim(line), MIN_REDACTED_LINE_CHARS);
  }
  std::vector<std::string> candidates(found.begin(), found.end());
  // The whole text must be replaced before its lines: a line replaced first would break up the
  // longer text, and its remaining short lines would stay readable.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return candidates;
}

std::string new_trace_id() {
  std::string id = new_id().substr(0, 10);
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

// Tries the folders in order and gives back the file that took the record, or nothing when none
// did.
std::optional<fs::path> append_record(const std::vector<fs::path>& folders, const std::string& record) {
  for (const fs::path& folder : folders) {
    if (folder.empty()) continue;
    std::error_code error;
    fs::create_directories(folder, error);
    // An error is ignored when the folder is there all the same.
    if (error && !fs::is_directory(folder)) continue;
    const fs::path file = folder / LOG_FILE_NAME;
    std::ofstream out(file, std::ios::binary | std::ios::app);
    if (!out) continue;
    out << record;
    // Writing is buffered, so a full disk may show only on the flush; testing the stream before it
    // could report a record that never reached the file.
    out.flush();
    if (out) return file;
  }
  return std::nullopt;
}

}  // namespace

std::string redact_user_texts(std::string_view text, const std::vector<std::string>& user_texts) {
  std::string result(text);
  const std::vector<std::string> candidates = redaction_candidates(user_texts);
  for (const std::string& candidate : candidates) result = replace_all(result, candidate, REDACTED_USER_TEXT);
  for (const std::string& candidate : candidates) {
    // Looks for the longest start of the candidate that ends the text, at most one byte short of
    // the whole. With "Der Wind reißt an der Jacke" a text ending in "Der Wind rei" matches at 12
    // bytes; one ending in "Der Wi" has 6, below the limit, and stays.
    for (std::size_t length = std::min(result.size(), candidate.size() - 1); length >= MIN_CUT_OFF_BYTES; --length) {
      if (std::string_view(result).substr(result.size() - length) == std::string_view(candidate).substr(0, length)) {
        result.replace(result.size() - length, length, REDACTED_USER_TEXT);
        break;
      }
    }
  }
  return result;
}

std::string DiagnosticEntry::location() const {
  return log_file ? log_file->string() : std::string(LOG_NOT_WRITTEN_TEXT);
}

DiagnosticEntry write_generation_diagnostic(const std::vector<fs::path>& folders, const GenerationFacts& facts,
                                            std::string_view exception_type, std::string_view error_text,
                                            const std::vector<std::string>& trail,
                                            const std::vector<std::string>& user_texts) {
  DiagnosticEntry entry;
  // Set before the try block, so the id survives a failed write.
  entry.trace_id = new_trace_id();
  try {
    const std::string redacted = redact_user_texts(error_text, user_texts);
    nlohmann::ordered_json line;
    line["trace_id"] = entry.trace_id;
    line["timestamp"] = now_iso();
    line["exception_type"] = exception_type;
    // Cut after redaction: cutting first could leave a piece of a user text too short to be
    // recognised.
    line["exception"] = cut_code_points(redacted, MAX_EXCEPTION_CHARS);
    line["operation"] = facts.operation;
    line["mode"] = facts.mode;
    line["model"] = facts.model;
    line["source_mode"] = facts.source_mode;
    line["has_source_take"] = facts.has_source_take;
    line["has_source_song"] = facts.has_source_song;
    line["has_voice_profile"] = facts.has_voice_profile;
    line["batch_size"] = facts.batch_size;
    line["audio_format"] = facts.audio_format;
    line["prompt_chars"] = facts.prompt_chars;
    line["lyrics_chars"] = facts.lyrics_chars;
    line["ace_step_url"] = facts.ace_step_url;
    // C++ keeps no stack trace; the steps the request had passed stand in for it.
    std::string trace = "Verlauf der Anfrage:\n";
    for (const std::string& step : trail) trace += "  " + step + "\n";
    trace += std::string(exception_type) + ": " + redacted;
    // The trace is redacted once more as a whole because the steps of the trail have not been
    // through it yet.
    const std::string record = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n" +
                               redact_user_texts(trace, user_texts) + "\n" + std::string(78, '-') + "\n";
    entry.log_file = append_record(folders, record);
  } catch (...) {
    entry.log_file.reset();
  }
  return entry;
}

}  // namespace studio
