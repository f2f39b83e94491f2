// The studio's own time for a finished song task beyond the engine's: the one poll that claims the
// job, downloads the 3-minute variant from the stand-in engine on loopback, reduces its noise and
// stores the song. Side by side in the same run, the bare FFmpeg noise-reduction command on the same
// downloaded file, which is the floor the poll cannot go below. The engine's own work (rendering
// the audio) is done before each timed poll. Prints the best time of each and the ratio.
// Usage: build/dev/bench/bench_task_storage [runs, default 3]

#include "tests/integration/library_database.h"
#include "tests/integration/standin_engine.h"
#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"
#include "run_direct.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace studio::testing;

using bench::run_direct;

RawResponse engine_call(const StandinEngine& engine, const std::string& method, const std::string& path,
                        const std::string& body = "") {
  if (body.empty()) return request(engine.port(), method, path);
  return request(engine.port(), method, path, {{"Content-Type", "application/json"}}, body);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  StandinEngine engine;
  ProjectRoot root;
  StudioProcess server(root, {{"ACESTEP_API_URL", engine.url()}});
  StudioClient client(server.port());
  if (client.register_profile("bench").status != 200) {
    std::fprintf(stderr, "cannot register a profile\n");
    return 1;
  }
  const std::string owner = Json::parse(client.get("/api/profile").body).at("id");
  const fs::path db = root.data_dir() / "velmarant.sqlite3";
  const fs::path scratch = root.data_dir() / "bench";
  fs::create_directories(scratch);
  engine.settings(R"({"advance":"per_query","steps":1})");

  double best_poll = 1e9;
  double best_bare = 1e9;
  for (int run = 0; run < runs; ++run) {
    // The engine's part, untimed: release a 3-minute job, finish it and have its audio rendered.
    const RawResponse released = engine_call(engine, "POST", "/release_task",
                                             R"({"batch_size":1,"audio_format":"flac","audio_duration":180})");
    const std::string engine_task_id = Json::parse(released.body).at("data").at("task_id");
    engine_call(engine, "POST", "/query_result", Json{{"task_id_list", {engine_task_id}}}.dump());
    const RawResponse audio = engine_call(engine, "GET", "/v1/audio?path=" + engine_task_id + "_1.flac");
    if (audio.status != 200) {
      std::fprintf(stderr, "the stand-in engine did not render the song: %d %s\n", audio.status, audio.body.c_str());
      return 1;
    }
    const fs::path downloaded = scratch / "engine.flac";
    std::ofstream(downloaded, std::ios::binary) << audio.body;

    const std::string task_id = "bench" + std::to_string(run);
    run_sql(db, "INSERT INTO tasks (id, ace_task_id, status, title, prompt, lyrics, audio_format, created_at, "
                "owner_user_id, noise_reduction) VALUES ('" + task_id + "', '" + engine_task_id +
                    "', 'queued', 'Bench', 'caption', 'lyrics', 'mp3', '2026-12-15T10:00:00+01:00', '" + owner +
                    "', 'balanced')");

    double poll_seconds = 0;
    double bare_seconds = 0;
    bool stored = false;
    int bare = 0;
    const auto time_poll = [&] {
      const auto start = Clock::now();
      const RawResponse polled = client.get("/api/tasks/" + task_id);
      poll_seconds = std::chrono::duration<double>(Clock::now() - start).count();
      stored = polled.status == 200 && Json::parse(polled.body).at("status") == "succeeded";
      if (!stored) std::fprintf(stderr, "the poll did not store the song: %s\n", polled.body.c_str());
    };
    const auto time_bare = [&] {
      const auto start = Clock::now();
      bare = run_direct({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", downloaded.string(), "-af",
                         "afftdn=nr=11:nf=-50:tn=1:tr=0:gs=16", "-ar", "48000", "-ac", "2", "-c:a", "libmp3lame",
                         "-b:a", "256k", (scratch / "bare.mp3").string()});
      bare_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    };
    // Alternating the order, so that machine noise and warm caches hit both alike.
    if (run % 2 == 0) {
      time_poll();
      time_bare();
    } else {
      time_bare();
      time_poll();
    }
    if (!stored) return 1;
    if (bare != 0) {
      std::fprintf(stderr, "the bare FFmpeg command failed\n");
      return 1;
    }
    best_poll = std::min(best_poll, poll_seconds);
    best_bare = std::min(best_bare, bare_seconds);
  }
  std::printf("%-34s %10s\n", "finishing poll (3-minute flac→mp3)", "best s");
  std::printf("%-34s %10.3f\n", "studio: claim+download+denoise+store", best_poll);
  std::printf("%-34s %10.3f\n", "bare ffmpeg afftdn on the same file", best_bare);
  std::printf("%-34s %10.2f   (best of %d)\n", "ratio", best_poll / best_bare, runs);
  return 0;
}
