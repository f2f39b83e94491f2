// Overhead of the server's FFmpeg runner: the remaster and the mixing desk of a 3-minute song,
// each rendered through the render functions and, side by side in the same run, by the same
// FFmpeg command line started directly (posix_spawnp and waitpid, nothing captured). The runs
// alternate so that machine noise hits both alike; prints the best time of each and the ratio.
// Usage: build/dev/bench/bench_audio_renders [runs, default 3]

#include "audio/render.h"
#include "run_direct.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::run_direct;

double seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> bare(const fs::path& source, const std::string& filter, const fs::path& output) {
  return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", source.string(), "-af", filter,
          "-ar", "48000", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "256k", output.string()};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("bench-audio-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path song = dir / "song.wav";
  if (run_direct({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                  "sine=frequency=220:sample_rate=44100", "-f", "lavfi", "-i",
                  "anoisesrc=color=pink:amplitude=0.2:sample_rate=44100", "-filter_complex", "amix=inputs=2",
                  "-t", "180", "-ac", "2", song.string()}) != 0) {
    std::fprintf(stderr, "cannot make the 3-minute song\n");
    return 1;
  }

  const studio::MixSettings settings{-3, 4, -2, 0.4};
  struct Case {
    const char* name;
    std::function<void()> server;
    std::vector<std::string> direct;
  };
  const std::vector<Case> cases = {
      {"remaster", [&] { studio::process_song_remaster(song, dir / "server.mp3", "mp3"); },
       bare(song, "loudnorm=I=-14.0:TP=-1.0:LRA=11.0,alimiter=limit=0.97", dir / "direct.mp3")},
      {"song mix", [&] { studio::process_song_mix(song, dir / "server.mp3", "mp3", settings); },
       bare(song, studio::song_mix_chain(settings), dir / "direct.mp3")},
  };
  std::printf("%-10s %12s %12s %8s   (best of %d, 3-minute song to mp3)\n", "render", "server s", "ffmpeg s", "ratio",
              runs);
  for (const Case& c : cases) {
    double best_server = 1e300;
    double best_direct = 1e300;
    for (int i = 0; i < runs; ++i) {
      best_server = std::min(best_server, seconds(c.server));
      best_direct = std::min(best_direct, seconds([&] {
                               if (run_direct(c.direct) != 0) throw std::runtime_error("direct ffmpeg failed");
                             }));
    }
    std::printf("%-10s %12.3f %12.3f %8.3f\n", c.name, best_server, best_direct, best_server / best_direct);
  }
  fs::remove_all(dir);
  return 0;
}
