#pragma once
// Changes to a task row as its work moves on, shared by song tasks and sound-effect tasks. Only the
// fields given are written, so a poll that reports progress never overwrites an error another
// step recorded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace studio {

inline constexpr std::size_t TASK_MESSAGE_MAX_CHARS = 240;
inline constexpr std::size_t TASK_ERROR_MAX_CHARS = 1800;

struct TaskStateChange {
  std::optional<std::string> status = std::nullopt;
  std::optional<double> progress = std::nullopt;  // clamped to 0..100 and stored as a whole number
  std::optional<std::string> message = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  // Only a task that is still queued or running changes: a poll that read the engine before
  // another poll claimed the task never turns it back.
  bool only_while_waiting = false;
};

// Writes the given fields of task `task_id` in a write scope of its own: the progress clamped to
// 0..100, the message cut to 240 and the error to 1,800 characters (code points, never bytes). The
// caller has already checked that the task belongs to the profile it works for. Returns whether a
// row was changed.
bool set_task_state(const std::filesystem::path& db_path, std::string_view task_id, const TaskStateChange& change);

}  // namespace studio
