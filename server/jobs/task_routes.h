#pragma once
// GET /api/tasks/{task_id}: the interface polls a task until it is finished. The server keeps no
// worker for song tasks: each poll asks the engine about the job, and the one poll that first sees
// it done claims the task, downloads every variant, post-processes it and stores it as a library
// song of the task's owner.

#include "clients/ace_client.h"
#include "core/config.h"
#include "http/router.h"

#include <filesystem>
#include <functional>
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

struct TaskPollingServices {
  const Config& config;
  const AceClient& engine;
  // When empty (a server built without vocal separation), a task asking for an effect on the AI
  // voice keeps its audio unchanged and records why.
  GeneratedVocalEffect generated_vocal_effect;
};

void register_task_routes(Router& router, const TaskPollingServices& services);

}  // namespace studio
