#pragma once
// GET /api/tasks/{task_id}: the interface polls a task until it is finished. The server keeps no
// worker for song tasks: each poll asks the engine about the job, and the one poll that first sees
// it done claims the task, downloads every variant, post-processes it and stores it as a library
// song of the task's owner.

#include "clients/ace_client.h"
#include "core/config.h"
#include "http/router.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace studio {

inline constexpr std::string_view TASK_NOT_FOUND_TEXT = "Auftrag nicht gefunden.";

// Lays a vocal effect on the AI voice of a generated song: separates the voice from `input`,
// applies `effect` at `amount` to it alone and writes the remix to `output` in `format`. Fails with
// an exception whose text, put in plain words for users, the song's metadata records.
using GeneratedVocalEffect =
    std::function<void(const std::filesystem::path& input, const std::filesystem::path& output,
                       const std::string& format, const std::string& effect, double amount,
                       const std::string& task_id)>;

// Since when the engine has answered that it does not know a task's job, per task.
class LostJobWatch {
 public:
  // The time since the first such answer for `task_id`; the first call starts the count.
  std::chrono::steady_clock::duration unknown_for(const std::string& task_id);
  void forget(const std::string& task_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> first_seen_;
};

struct TaskPollingServices {
  const Config& config;
  const AceClient& engine;
  // When empty (a server built without vocal separation), a task asking for an effect on the AI
  // voice keeps its audio unchanged and records why.
  GeneratedVocalEffect generated_vocal_effect;
  std::shared_ptr<LostJobWatch> lost_jobs = std::make_shared<LostJobWatch>();
};

void register_task_routes(Router& router, const TaskPollingServices& services);

}  // namespace studio
