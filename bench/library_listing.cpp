// GET /api/library of a signed-in profile with 10,000 songs, from the server binary of the product
// tree, next to a floor: a C++ program that reads the same rows with SQLite and writes the same JSON
// with the same JSON library, one row object at a time. The server's answer must be byte for byte
// the floor's. Also prints how far one listing raises the server's peak resident size (VmHWM,
// reset through clear_refs before the request) against the answer's size.
// Usage: build/dev/bench/bench_library_listing [songs, default 10000]

#include "bench/library_fixture.h"
#include "bench/process_memory.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 7;

// The floor: the rows of the listing as the server's JSON, in one string.
std::string floor_listing(const std::filesystem::path& db_path, const std::string& owner) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open the library");
  }
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, title, prompt, lyrics, audio_format, created_at, metadata_json, favorite, kind, "
                     "parent_song_id FROM songs WHERE owner_user_id IS ? ORDER BY created_at DESC",
                     -1, &statement, nullptr);
  sqlite3_bind_text(statement, 1, owner.c_str(), -1, SQLITE_STATIC);
  const auto text = [&](int column) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
  };
  std::string out = "[";
  while (sqlite3_step(statement) == SQLITE_ROW) {
    Json metadata = Json::parse(text(6), nullptr, false);
    if (!metadata.is_object()) metadata = Json::object();
    const std::string id = text(0);
    const Json song{{"id", id},
                    {"title", text(1)},
                    {"prompt", text(2)},
                    {"lyrics", text(3)},
                    {"audio_format", text(4)},
                    {"created_at", text(5)},
                    {"metadata", std::move(metadata)},
                    {"favorite", sqlite3_column_int64(statement, 7) != 0},
                    {"kind", text(8)},
                    {"parent_song_id", sqlite3_column_type(statement, 9) == SQLITE_NULL ? Json(nullptr) : Json(text(9))},
                    {"audio_url", "/api/songs/" + id + "/audio"}};
    if (out.size() > 1) out += ',';
    out += song.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return out + "]";
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int songs = bench::song_count(argc, argv);
  bench::LibraryServer server(songs);

  // First listing of a fresh server: what building and sending the answer costs in memory.
  const pid_t pid = server.pid();
  const long before_kb = bench::reset_peak(pid) ? bench::status_kb(pid, "VmRSS") : bench::status_kb(pid, "VmHWM");
  const auto first = server.client->get("/api/library");
  const long increase_kb = bench::status_kb(pid, "VmHWM") - before_kb;
  if (first.status != 200) throw std::runtime_error("GET /api/library answered " + std::to_string(first.status));

  std::vector<double> server_ms;
  std::vector<double> floor_ms;
  std::string floor_body;
  for (int round = 0; round < ROUNDS; ++round) {
    auto start = Clock::now();
    const auto answer = server.client->get("/api/library");
    server_ms.push_back(millis_since(start));
    start = Clock::now();
    floor_body = floor_listing(server.db_path(), server.owner);
    floor_ms.push_back(millis_since(start));
    if (answer.body != first.body) throw std::runtime_error("two listings of the same library differ");
  }
  const double answer_mb = static_cast<double>(first.body.size()) / 1e6;
  const double increase_mb = static_cast<double>(increase_kb) / 1e3;
  std::printf("GET /api/library, %d songs, answer %.1f MB, median of %d rounds\n", songs, answer_mb, ROUNDS);
  std::printf("  studio server : %7.1f ms (%s)\n", median(server_ms), first.header("Transfer-Encoding").empty() ? "Content-Length" : "chunked");
  std::printf("  C++ floor     : %7.1f ms (SQLite + nlohmann, no HTTP)\n", median(floor_ms));
  std::printf("  time ratio studio/floor: %.2f (goal <= 1.2)\n", median(server_ms) / median(floor_ms));
  std::printf("  same bytes as the floor: %s\n", first.body == floor_body ? "yes" : "NO");
  std::printf("  peak resident increase of the first listing: %.1f MB = %.2f x the answer (goal < 3)\n", increase_mb,
              increase_mb / answer_mb);
  return first.body == floor_body ? 0 : 1;
}
