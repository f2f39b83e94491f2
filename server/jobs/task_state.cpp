/*
 * Turns the fields set in a TaskStateChange into a single UPDATE of one tasks row, so that a step
 * writes only what it knows.
 */
#include "jobs/task_state.h"

#include "core/db.h"
#include "core/text.h"

#include <algorithm>
#include <cmath>

namespace studio {

bool set_task_state(const std::filesystem::path& db_path, std::string_view task_id, const TaskStateChange& change) {
  std::string assignments;
  DbParams params;
  // Adds a column and its value in one step, because the nth "?" takes the nth parameter; the id
  // therefore has to be pushed after the last assignment.
  const auto assign = [&](std::string_view column, DbValue value) {
    assignments += assignments.empty() ? "" : ", ";
    assignments += std::string(column) + " = ?";
    params.push_back(std::move(value));
  };
  if (change.status) assign("status", *change.status);
  if (change.progress) {
    // NaN counts as no progress at all rather than poisoning the column.
    const double progress = std::isnan(*change.progress) ? 0.0 : std::clamp(*change.progress, 0.0, 100.0);
    // The cast cuts the fraction off: 99.9 is stored as 99, and only a full 100 becomes 100.
    assign("progress", static_cast<std::int64_t>(progress));
  }
  if (change.message) assign("progress_message", cut_code_points(*change.message, TASK_MESSAGE_MAX_CHARS));
  if (change.error) assign("error", cut_code_points(*change.error, TASK_ERROR_MAX_CHARS));
  if (assignments.empty()) return false;
  params.emplace_back(std::string(task_id));
  return with_db(db_path, RequestContext{}, [&](Db& db) {
    const std::string condition = change.only_while_waiting ? " AND status IN ('queued', 'running')" : "";
    return db.execute("UPDATE tasks SET " + assignments + " WHERE id = ?" + condition, params) == 1;
  });
}

}  // namespace studio
