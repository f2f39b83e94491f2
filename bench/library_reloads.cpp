// Resident memory of the server binary of the product tree while the interface reloads a large
// library again and again: 80 listings of 10,000 songs, eight clients at once, each listing on a
// new connection (so they land on many of the server's worker threads). Prints the resident size
// at start, right after the reloads and once the server is idle again, against the goals of less
// than 300 MB after the reloads and at most 64 MB above the start once idle.
// Usage: build/dev/bench/bench_library_reloads [songs, default 10000]

#include "bench/library_fixture.h"
#include "bench/process_memory.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr int RELOADS = 80;
constexpr int CLIENTS = 8;
constexpr long GOAL_AFTER_KB = 300'000;
constexpr long GOAL_IDLE_ABOVE_START_KB = 64'000;

}  // namespace

int main(int argc, char** argv) {
  const int songs = bench::song_count(argc, argv);
  bench::LibraryServer server(songs);
  const pid_t pid = server.pid();
  const long start_kb = bench::status_kb(pid, "VmRSS");

  std::vector<std::future<void>> clients;
  for (int c = 0; c < CLIENTS; ++c) {
    clients.push_back(std::async(std::launch::async, [&] {
      studio::testing::StudioClient client(*server.client);
      for (int i = 0; i < RELOADS / CLIENTS; ++i) {
        if (client.get("/api/library").status != 200) throw std::runtime_error("GET /api/library failed");
      }
    }));
  }
  for (auto& client : clients) client.get();
  const long after_kb = bench::status_kb(pid, "VmRSS");
  const long peak_kb = bench::status_kb(pid, "VmHWM");

  // Idle: the resident size no longer falls (a second without change), at most 30 seconds.
  long idle_kb = after_kb;
  for (int waited = 0, steady = 0; waited < 300 && steady < 10; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now_kb = bench::status_kb(pid, "VmRSS");
    steady = now_kb < idle_kb ? 0 : steady + 1;
    idle_kb = now_kb;
  }
  std::printf("%d reloads of GET /api/library (%d songs), %d clients, a new connection each\n", RELOADS, songs, CLIENTS);
  std::printf("  resident at start   : %7.1f MB\n", static_cast<double>(start_kb) / 1e3);
  std::printf("  resident after      : %7.1f MB (goal < %.0f MB), peak %.1f MB\n", static_cast<double>(after_kb) / 1e3,
              static_cast<double>(GOAL_AFTER_KB) / 1e3, static_cast<double>(peak_kb) / 1e3);
  std::printf("  resident once idle  : %7.1f MB = start + %.1f MB (goal <= + %.0f MB)\n",
              static_cast<double>(idle_kb) / 1e3, static_cast<double>(idle_kb - start_kb) / 1e3,
              static_cast<double>(GOAL_IDLE_ABOVE_START_KB) / 1e3);
  const bool met = after_kb < GOAL_AFTER_KB && idle_kb - start_kb <= GOAL_IDLE_ABOVE_START_KB;
  std::printf("  goals met: %s\n", met ? "yes" : "no");
  return 0;
}
