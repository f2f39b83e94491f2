#pragma once
// The diagnosis record of a generation request that failed inside the server: an id the user can
// quote, and one entry in generation-errors.log that tells a developer what kind of request failed
// where, without any of the user's own words.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

inline constexpr std::string_view REDACTED_USER_TEXT = "[redacted user text]";
inline constexpr std::string_view LOG_NOT_WRITTEN_TEXT =
    "Protokoll konnte nicht geschrieben werden; bitte Launcher- und ACE-Step-Protokoll prüfen.";

// What the record says about the request; no user text among it.
struct GenerationFacts {
  std::string operation;
  std::string mode;
  std::string model;  // the request's, else the engine default, else "server-default"
  std::string source_mode;
  bool has_source_take = false;
  bool has_source_song = false;
  bool has_voice_profile = false;
  long long batch_size = 1;
  std::string audio_format;
  std::size_t prompt_chars = 0;
  std::size_t lyrics_chars = 0;
  std::string ace_step_url;
};

// `text` with every occurrence of the user's texts replaced by REDACTED_USER_TEXT. Each text of at
// least 4 characters counts, and so do each of its lines of at least 8 characters and the forms
// both take inside a JSON string (an engine often echoes its input as JSON); longer ones are
// replaced first. A text cut off at the very end of `text` (an error body is cut to a fixed
// length) is replaced too when at least 8 of its characters remain.
std::string redact_user_texts(std::string_view text, const std::vector<std::string>& user_texts);

struct DiagnosticEntry {
  std::string trace_id;                        // ten upper-case hexadecimal digits
  std::optional<std::filesystem::path> log_file;  // where the record went; empty when nowhere
  // LOG_NOT_WRITTEN_TEXT when no log could be written, else the log file's path.
  std::string location() const;
};

// Appends the record to generation-errors.log in the first of `folders` where that works (creating
// the folder): a one-line JSON object, a line feed, the trail of steps the request had passed and
// the error, a line feed, 78 "-" and a line feed. `error_text` and the trail are redacted; the
// text in the JSON is cut to 1,200 characters after redaction. Never throws.
DiagnosticEntry write_generation_diagnostic(const std::vector<std::filesystem::path>& folders,
                                            const GenerationFacts& facts, std::string_view exception_type,
                                            std::string_view error_text, const std::vector<std::string>& trail,
                                            const std::vector<std::string>& user_texts);

}  // namespace studio
