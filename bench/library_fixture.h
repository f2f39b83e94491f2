#pragma once
// A studio server of the product tree with one signed-in profile that owns a large library, for the
// library benchmarks.

#include "tests/integration/library_database.h"
#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace bench {

// Lyrics of about 1,500 characters with umlauts, quotes and line breaks, so that escaping costs what
// it costs for real songs.
inline std::string sample_lyrics() {
  std::string lyrics = "[Verse 1]\n";
  for (int line = 0; line < 24; ++line) {
    lyrics += "Über die Brücke läuft sie \"leise\" in die Nacht, Zeile " + std::to_string(line) + "\n";
  }
  return lyrics + "[Chorus]\nWir halten fest, was bleibt";
}

// A server of the product tree with a signed-in profile "bench" that owns `songs` songs (every
// tenth a sound effect, every seventh a favourite) with realistic field sizes and engine metadata.
struct LibraryServer {
  explicit LibraryServer(int songs);

  studio::testing::ProjectRoot root;
  std::unique_ptr<studio::testing::StudioProcess> process;
  std::unique_ptr<studio::testing::StudioClient> client;
  std::string owner;

  std::filesystem::path db_path() const { return root.data_dir() / "velmarant.sqlite3"; }
  pid_t pid() const { return process->pid(); }
};

inline LibraryServer::LibraryServer(int songs) {
  using studio::testing::sql_text;
  process = std::make_unique<studio::testing::StudioProcess>(root);
  client = std::make_unique<studio::testing::StudioClient>(process->port());
  if (client->register_profile("bench").status != 200) throw std::runtime_error("cannot register a profile");
  owner = nlohmann::json::parse(client->get("/api/profile").body).at("id");
  if (songs == 0) return;
  const std::string prompt =
      "melodic death metal, tremolo guitars answering the vocal line, blast beats in the chorus, "
      "harsh growled verses and a clean sung bridge, 172 bpm, D minor, cinematic strings in the outro";
  const std::string metadata =
      R"({"bpm":172,"key_scale":"D minor","time_signature":"4","duration":184.5,"seed":"4711",)"
      R"("model":"acestep-v15-turbo","noise_reduction":{"mode":"balanced","applied":true},"engine":"acestep"})";
  studio::testing::run_sql(
      db_path(),
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(songs) +
          ") INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at, "
          "metadata_json, owner_user_id, favorite, kind, parent_song_id) SELECT lower(hex(randomblob(16))), "
          "lower(hex(randomblob(16))), 'Nachtfahrt über die Dächer ' || i, " + sql_text(prompt) + ", " +
          sql_text(sample_lyrics()) + ", 'song' || i || '.mp3', 'mp3', "
          "printf('2026-%02d-%02dT%02d:%02d:%02d+01:00', 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i / 60) % 60), " +
          sql_text(metadata) + ", " + sql_text(owner) +
          ", i % 7 = 0, CASE WHEN i % 10 = 0 THEN 'sound_effect' ELSE 'song' END, "
          "CASE WHEN i % 5 = 0 THEN lower(hex(randomblob(16))) END FROM n");
}

// The song count of a benchmark's command line (its first argument), 10,000 when none is given.
inline int song_count(int argc, char** argv) { return argc > 1 ? std::atoi(argv[1]) : 10000; }

}  // namespace bench
