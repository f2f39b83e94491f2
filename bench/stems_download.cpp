// The server's memory while it sends a large stems download: four 5-minute float32 stems (about
// 400 MB as WAV) of white noise from the stand-in Demucs runner, which deflate hardly shrinks,
// packed into a ZIP and streamed to curl on loopback. The routes run in this process, so its peak resident memory (VmHWM, reset before each
// download) is the server's. Side by side: a download of 1-second stems, which costs the same
// fixed overhead. Prints the growth of both, the growth per downloaded byte, and whether the large
// download stays within 16 MB of growth.
// Usage: build/dev/bench/bench_stems_download [seconds per stem, default 300]

#include "core/config.h"
#include "core/schema.h"
#include "http/router.h"
#include "http/test_server.h"
#include "proc/process.h"
#include "stems/separation.h"
#include "tests/integration/library_database.h"
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace studio;
using namespace studio::testing;
using namespace std::chrono_literals;

// A value in kB from /proc/self/status.
long status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Download {
  long long bytes = 0;
  long growth_kb = 0;
  double seconds = 0;
};

Download download(int port, const fs::path& tools, const std::string& seconds) {
  write_file(tools / "demucs-seconds", seconds);
  reset_peak();
  const long before = status_kb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  SpawnOptions curl;
  curl.executable = "/usr/bin/curl";
  curl.argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "-X", "POST", "-H", "Content-Length: 0",
               "http://127.0.0.1:" + std::to_string(port) + "/api/library/song1/stems"};
  curl.env = current_environment();
  const CapturedRun run = run_captured(curl, 30min);
  Download result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.bytes = std::atoll(run.output.c_str());
  result.growth_kb = status_kb("VmHWM") - before;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string seconds = argc > 1 ? argv[1] : "300";
  TempDir temp;
  Config config = load_config(temp / "root", {{"ZIVURERORED_DATA_DIR", (temp / "data").string()},
                                              {"ZIVURERORED_LOG_DIR", (temp / "logs").string()}});
  create_base_directories(config);
  startup(config);
  const fs::path tools = config.root / "tools";
  config.vocal_fx_python = temp / "vocalfx" / "bin" / "python";
  write_file(config.vocal_fx_python, "#!/bin/sh\nexec /bin/sh \"$@\"\n");
  ::chmod(config.vocal_fx_python.c_str(), 0755);
  fs::create_directories(tools);
  write_file(tools / "demucs-noise", "");
  fs::copy_file(fs::path(ZIVUR_SOURCE_DIR) / "tests" / "standin_demucs" / "demucs_runner.sh",
                tools / "demucs_compat_runner");
  write_file(config.music_dir / "song1.mp3", "ID3 stand-in");
  // No profile filter: a row without owner belongs to the request without profile.
  run_sql(config.db_path, "INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at, "
                          "metadata_json, favorite, kind) VALUES ('song1', 'task1', 'Lang', '', '', 'song1.mp3', 'mp3', "
                          "'2026-12-15T10:00:00+01:00', '{}', 0, 'song')");
  SeparationOptions options;
  options.work_parent = temp / "work";
  fs::create_directories(options.work_parent);
  Router router;
  register_stem_routes(router, config, options);
  TestServer server(std::move(router));

  download(server.port(), tools, "1");  // warms up the server's threads and libraries
  const Download small = download(server.port(), tools, "1");
  const Download large = download(server.port(), tools, seconds);
  if (small.bytes <= 0 || large.bytes <= 0) {
    std::fprintf(stderr, "download failed (%lld / %lld bytes)\n", small.bytes, large.bytes);
    return 1;
  }
  constexpr long LIMIT_KB = 16 * 1024;
  std::printf("stems download of 1 s stems:  %10lld bytes, peak RSS growth %6ld kB, %.1f s\n", small.bytes,
              small.growth_kb, small.seconds);
  std::printf("stems download of %s s stems: %10lld bytes, peak RSS growth %6ld kB, %.1f s\n", seconds.c_str(),
              large.bytes, large.growth_kb, large.seconds);
  std::printf("growth per downloaded MB: %.4f kB; large/small growth ratio: %.2f\n",
              static_cast<double>(large.growth_kb) / (static_cast<double>(large.bytes) / (1 << 20)),
              static_cast<double>(large.growth_kb) / static_cast<double>(std::max(1L, small.growth_kb)));
  std::printf("growth within 16 MB: %s\n", large.growth_kb < LIMIT_KB ? "yes" : "NO");
  return large.growth_kb < LIMIT_KB ? 0 : 1;
}
