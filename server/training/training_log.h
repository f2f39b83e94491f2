#pragma once
// Reading the trainer's log: its end (the log of a long training run grows to many megabytes, so
// only its last part is ever read), the counts the engine's preprocessor reports, and the lines
// that explain a preprocessing run that left no tensors.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace studio {

// The last `max_chars` characters of the file's last `max_lines` lines, joined by "\n"; "" when the
// file is missing, empty or no regular file of its own (a link is never followed). Reads no more
// than the end of the file that can hold them. A relative `log` is taken from the folder
// descriptor `folder` (see training_tree.h).
std::string training_log_tail(const std::filesystem::path& log, std::size_t max_lines, std::size_t max_chars,
                              int folder = -1);

// The last `max_chars` characters of the file ("" when it cannot be read), opened as above.
std::string training_log_end(const std::filesystem::path& log, std::size_t max_chars, int folder = -1);

struct PreprocessSummary {
  long long processed = 0;
  long long total = 0;
  long long failed = 0;
};

// The last "Preprocessing complete: <p> / <t> processed, <f> failed" of `log_text` (any case,
// flexible white space); else the last "Processed: <p> / <t>", with "Failed: <f>" after the next
// line break when present (0 otherwise); nothing when neither occurs.
std::optional<PreprocessSummary> training_preprocess_summary(std::string_view log_text);

// The lines among the last 120 of `log_text` that tell why preprocessing failed (missing audio,
// failed passes, tracebacks, error lines), trimmed, the last five joined by " | ", at most the
// last 900 characters; "" when there are none.
std::string training_preprocess_failure_hint(std::string_view log_text);

// A learning rate as printf's "%.8g" writes it: 0.0001 stays "0.0001", 0.00001 gives "1e-05".
std::string training_learning_rate_text(double rate);

}  // namespace studio
