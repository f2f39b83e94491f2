#pragma once
// The sound-effect worker reports on its standard output, one record per line: "PROGRESS <n>",
// "STAGE <German text>", "PROMPT_ENGLISH <caption>", "ERROR <reason>", and anything else (library
// messages, tracebacks) passes through. This reads that output as it arrives, in pieces that may
// split lines or characters anywhere, and says what each line means for the task.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

inline constexpr std::string_view SFX_RENDERING_TEXT = "Isolierter Sound wird gerendert …";
inline constexpr std::size_t SFX_RETAINED_LINES = 30;
inline constexpr std::size_t SFX_PROMPT_ENGLISH_MAX_CHARS = 1000;

// What one line asks of the task: a new progress value and message.
struct WorkerReport {
  int progress = 0;
  std::string message;
};

class WorkerOutput {
 public:
  // Called with each report as its line completes.
  explicit WorkerOutput(std::function<void(const WorkerReport&)> on_report) : on_report_(std::move(on_report)) {}

  // Takes the next piece of output.
  void feed(std::string_view bytes);
  // Takes a last line that ended without a line feed.
  void finish();

  // The English caption the worker reported, trimmed and cut to 1,000 characters; empty when none.
  const std::string& prompt_english() const { return prompt_english_; }
  // The last `count` retained lines (at most the last 30 lines of output), oldest first.
  std::vector<std::string> last_lines(std::size_t count) const;

 private:
  void take_line(std::string_view raw);

  std::function<void(const WorkerReport&)> on_report_;
  std::string pending_;
  std::string prompt_english_;
  std::deque<std::string> retained_;
};

// The report of one "PROGRESS" or "STAGE" line, or nothing for any other line (and for a PROGRESS
// line whose value is no integer). `line` is already trimmed.
std::optional<WorkerReport> report_of_line(std::string_view line);

}  // namespace studio
