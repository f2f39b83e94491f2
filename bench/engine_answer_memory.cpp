// What an outsized engine answer costs the server in memory. The real server binary polls a task
// while the stand-in engine answers its /query_result with a scripted body: the real engine's
// answer (a few KB) for reference, then hostile answers of about 63 MB in two shapes (one item
// whose `result` text holds 1.5 million progress elements, and a `data` list of 2.3 million small
// items), one and two at once, and both shapes just below 4 MB. Each scenario runs in a fresh
// server; its peak resident size (VmHWM of /proc/<pid>/status, reset through clear_refs before the
// poll) minus its resident size before the poll is the figure. Prints the increase per scenario,
// its ratio to the answer's size, and whether a 63 MB answer stays below 200 MB of increase.
// Usage: build/dev/bench/bench_engine_answer_memory

#include "bench/process_memory.h"
#include "tests/integration/library_database.h"
#include "tests/integration/standin_engine.h"
#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace studio::testing;
using bench::reset_peak;
using bench::status_kb;

constexpr double MB = 1e6;
constexpr std::size_t HOSTILE_BYTES = 63'000'000;
constexpr std::size_t BELOW_CAP_BYTES = 3'900'000;
constexpr long GOAL_KB = 200'000;

// One item of ours whose `result` text is a list of progress elements, `bytes` long in all.
std::string result_text_answer(const std::string& engine_task_id, std::size_t bytes) {
  const std::string element = R"({"progress":0.5,"stage":"inference"})";
  std::string result = "[";
  // Escaped inside the answer, each element with its comma grows from 37 characters to 43.
  while ((result.size() + element.size() + 1) * 43 < bytes * 37) result += element + ",";
  result += element + "]";
  return Json{{"data", Json::array({{{"task_id", engine_task_id}, {"status", 0}, {"result", result}}})},
              {"code", 200},
              {"error", nullptr}}
      .dump();
}

// A `data` list of small items that name other jobs, `bytes` long in all.
std::string item_list_answer(std::size_t bytes) {
  const std::string item = R"({"task_id":"x","status":0},)";
  std::string text = R"({"data":[)";
  while (text.size() + item.size() < bytes) text += item;
  return text + R"({"task_id":"x","status":0}],"code":200,"error":null})";
}

struct Outcome {
  long increase_kb = -1;
  std::vector<int> statuses;
};

// The engine job the tasks under test name; the scripted answers speak of it.
constexpr char BENCH_JOB[] = "bench-job";

void add_task(const fs::path& db, const std::string& task_id, const std::string& engine_task_id,
              const std::string& owner) {
  run_sql(db, "INSERT INTO tasks (id, ace_task_id, status, title, prompt, lyrics, audio_format, created_at, "
              "owner_user_id) VALUES ('" + task_id + "', '" + engine_task_id +
                  "', 'queued', 'Bench', 'caption', 'lyrics', 'mp3', '2026-12-15T10:00:00+01:00', '" + owner + "')");
}

// A fresh server with `polls` queued tasks; after one ordinary poll of a running engine job (so
// that first-use costs are paid before the measurement), the engine is told to answer the next
// `polls` queries with `body` (its ordinary answer when empty) and all tasks are polled at once.
Outcome measure(StandinEngine& engine, const std::string& body, int polls) {
  engine.reset();
  // Jobs stay running, so an ordinary answer is the real engine's small progress report.
  engine.settings(R"({"advance":"per_query","steps":1000})");
  ProjectRoot root;
  StudioProcess server(root, {{"ACESTEP_API_URL", engine.url()}});
  StudioClient client(server.port());
  if (client.register_profile("bench").status != 200) throw std::runtime_error("cannot register a profile");
  const std::string owner = Json::parse(client.get("/api/profile").body).at("id");
  const fs::path db = root.data_dir() / "velmarant.sqlite3";
  const RawResponse released = request(engine.port(), "POST", "/release_task", {{"Content-Type", "application/json"}},
                                       R"({"batch_size":1,"audio_format":"flac","audio_duration":1})");
  const std::string running_job = Json::parse(released.body).at("data").at("task_id");
  add_task(db, "warm", running_job, owner);
  if (client.get("/api/tasks/warm").status != 200) throw std::runtime_error("the ordinary poll failed");
  std::vector<std::string> tasks;
  for (int i = 0; i < polls; ++i) {
    tasks.push_back("bench" + std::to_string(i));
    add_task(db, tasks.back(), body.empty() ? running_job : BENCH_JOB, owner);
  }

  if (!body.empty()) engine.fault("query_result", Json{{"kind", "raw"}, {"body", body}, {"times", polls}}.dump());
  const pid_t pid = server.pid();
  const bool reset = reset_peak(pid);
  const long before = reset ? status_kb(pid, "VmRSS") : status_kb(pid, "VmHWM");
  std::vector<std::future<int>> pending;
  for (const std::string& task_id : tasks) {
    pending.push_back(
        std::async(std::launch::async, [&, task_id] { return StudioClient(client).get("/api/tasks/" + task_id).status; }));
  }
  Outcome outcome;
  for (auto& poll : pending) outcome.statuses.push_back(poll.get());
  outcome.increase_kb = status_kb(pid, "VmHWM") - before;
  return outcome;
}

std::string statuses_text(const std::vector<int>& statuses) {
  std::string text;
  for (const int status : statuses) text += (text.empty() ? "" : ",") + std::to_string(status);
  return text;
}

}  // namespace

int main() {
  StandinEngine engine;
  const std::string result_text = result_text_answer(BENCH_JOB, HOSTILE_BYTES);
  const std::string item_list = item_list_answer(HOSTILE_BYTES);
  const std::string small_list = item_list_answer(BELOW_CAP_BYTES);
  const std::string small_text = result_text_answer(BENCH_JOB, BELOW_CAP_BYTES);
  struct Scenario {
    const char* name;
    const std::string* body;  // nullptr: the engine's ordinary answer
    int polls;
    bool goal = false;  // one answer of 63 MB, which must cost less than 200 MB
  };
  const std::vector<Scenario> scenarios = {
      {"ordinary answer (real shape)", nullptr, 1},
      {"item list, 3.9 MB", &small_list, 1},
      {"result text, 3.9 MB", &small_text, 1},
      {"result text, 63 MB", &result_text, 1, true},
      {"item list, 63 MB", &item_list, 1, true},
      {"result text, 63 MB, two at once", &result_text, 2},
      {"item list, 63 MB, two at once", &item_list, 2},
  };
  std::printf("%-34s %9s %8s %13s %9s\n", "engine answer to /query_result", "answer MB", "status", "peak +MB", "x answer");
  bool goal_met = true;
  for (const Scenario& s : scenarios) {
    const Outcome outcome = measure(engine, s.body != nullptr ? *s.body : std::string(), s.polls);
    const double answer_mb = s.body != nullptr ? static_cast<double>(s.body->size()) * s.polls / MB : 0;
    const double increase_mb = static_cast<double>(outcome.increase_kb) * 1000 / MB;
    std::printf("%-34s %9.1f %8s %13.1f", s.name, answer_mb, statuses_text(outcome.statuses).c_str(), increase_mb);
    if (answer_mb > 0) std::printf(" %9.1f", increase_mb / answer_mb);
    std::printf("\n");
    if (s.goal && outcome.increase_kb >= GOAL_KB) goal_met = false;
  }
  std::printf("a 63 MB answer raises the peak by less than 200 MB: %s\n", goal_met ? "yes" : "no");
  return 0;
}
