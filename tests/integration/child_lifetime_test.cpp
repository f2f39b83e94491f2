// A studio server killed outright (SIGKILL, an out-of-memory kill, a crash) must not leave its
// work running: a render that nobody will ever record would go on writing into the library
// folders, and a worker on the GPU would sit beside the next server's jobs. The real server binary
// runs a remaster with a stand-in FFmpeg first on its search path that starts a child of its own
// and waits; after the server is killed, both must end. What such runs leave in the server's
// scratch folder goes at the next start.

#include "proc/process.h"
#include "tests/integration/library_database.h"
#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"
#include "tests/support/temp_dir.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace studio::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process named in `pid_file` once the file has been written (it is moved into place whole).
std::optional<ProcessIdentity> recorded_process(const fs::path& pid_file, Clock::time_point deadline) {
  while (!fs::exists(pid_file)) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  const pid_t pid = std::stoi(read_all(pid_file));
  return ProcessIdentity{pid, process_start_ticks(pid).value_or(0)};
}

// Whether the process has ended by the deadline; a zombie that only waits for its reaper has.
bool ends_by(const ProcessIdentity& process, Clock::time_point deadline) {
  while (is_same_process(process)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ChildLifetime, AKilledServerTakesARunningRenderWithItsDescendantsAlong) {
  TempDir bin;
  const fs::path child_file = bin / "child.pid";
  const fs::path grandchild_file = bin / "grandchild.pid";
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\n"
                                   // Half a render in the output file, the last argument.
                                   "for output; do :; done\necho halb > \"$output\"\n"
                                   "echo $$ > '" << bin.path().string() << "/child.tmp'\n"
                                   "mv '" << bin.path().string() << "/child.tmp' '" << child_file.string() << "'\n"
                                   "sleep 600 &\n"
                                   "echo $! > '" << bin.path().string() << "/grandchild.tmp'\n"
                                   "mv '" << bin.path().string() << "/grandchild.tmp' '" << grandchild_file.string() << "'\n"
                                   "wait\n";
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);

  ProjectRoot root;
  StudioProcess server(root, {{"PATH", bin.path().string() + ":/usr/bin:/bin"}});
  StudioClient anna(server.port());
  ASSERT_EQ(anna.register_profile("anna").status, 200);
  const fs::path db = root.data_dir() / "velmarant.sqlite3";
  const std::string anna_id = query_text(db, "SELECT id FROM users WHERE username = 'anna'");
  std::ofstream(root.data_dir() / "music" / "song.wav") << "RIFF stand-in audio";
  run_sql(db, "INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at, "
              "metadata_json, owner_user_id, favorite, kind) VALUES ('s1', 'task-s1', 'Ton', '', '', 'song.wav', "
              "'wav', '2026-01-01T10:00:00+01:00', '{}', '" + anna_id + "', 0, 'song')");

  auto remaster = std::async(std::launch::async, [&anna] {
    try {
      return anna.post("/api/songs/s1/remaster", "").status;
    } catch (const std::exception&) {
      return 0;  // the connection breaks with the server
    }
  });
  const auto started = Clock::now() + 30s;
  const auto child = recorded_process(child_file, started);
  const auto grandchild = recorded_process(grandchild_file, started);
  ASSERT_TRUE(child && grandchild) << "the render never started\n" << server.log();

  ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
  const auto deadline = Clock::now() + 10s;
  EXPECT_TRUE(ends_by(*child, deadline)) << "FFmpeg outlived the server";
  EXPECT_TRUE(ends_by(*grandchild, deadline)) << "FFmpeg's child outlived the server";
  EXPECT_NE(remaster.get(), 200);
  // Whatever the outcome, nothing of this test runs on.
  for (const auto& process : {*child, *grandchild}) {
    if (is_same_process(process)) ::kill(process.pid, SIGKILL);
  }

  // The half render had a hidden name; the next start clears it, and every file left is a row's.
  StudioProcess restarted(root);
  std::vector<std::string> music;
  for (const auto& entry : fs::directory_iterator(root.data_dir() / "music")) {
    music.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(music, std::vector<std::string>{"song.wav"});
}

// What runs killed with an earlier server left in its scratch folder is removed at the next
// start: the separation work folders and the sound-effect worker's WAV. Only entries of the
// server's own making go, without following a link out of the folder; the temporary folder that
// other programs (and other servers) share is never searched, and a start that cannot take the
// port removes nothing.
TEST(ChildLifetime, TheStartRemovesWhatKilledRunsLeftInTheScratchFolder) {
  ProjectRoot root;
  TempDir outside;
  const fs::path scratch = root.data_dir() / "tmp";
  const fs::path stems = scratch / "zivurerored-stems-AbC123";
  const fs::path vocal = scratch / "nuvra-vocal-0123abcd-XyZ789";
  const fs::path effect = scratch / "0123456789abcdef0123456789abcdef.sfx.wav";
  fs::create_directories(stems / "separated" / "htdemucs" / "song");
  std::ofstream(stems / "separated" / "htdemucs" / "song" / "vocals.wav") << "halb";
  fs::create_directories(vocal / "stems");
  std::ofstream(effect) << "halb";
  // Links into a folder elsewhere, one inside an old work folder and one named like a work folder.
  fs::create_directories(outside / "elsewhere");
  std::ofstream(outside / "elsewhere" / "keep.wav") << "fremd";
  fs::create_directory_symlink(outside / "elsewhere", vocal / "stems" / "link");
  fs::create_directory_symlink(outside / "elsewhere", scratch / "zivurerored-stems-link00");
  const fs::path unrelated = scratch / "fremder-ordner";
  fs::create_directories(unrelated);
  // Another server's live work folder in the shared temporary folder.
  const fs::path shared = outside / "zivurerored-stems-Other1";
  fs::create_directories(shared);

  StudioProcess server(root, {{"TMPDIR", outside.path().string()}});
  EXPECT_FALSE(fs::exists(stems));
  EXPECT_FALSE(fs::exists(vocal));
  EXPECT_FALSE(fs::exists(effect));
  EXPECT_EQ(read_all(outside / "elsewhere" / "keep.wav"), "fremd");
  EXPECT_TRUE(fs::is_directory(unrelated));
  EXPECT_TRUE(fs::is_directory(shared));

  // A second start on the same data and port gives up without touching the running server's work.
  const fs::path live = scratch / "zivurerored-stems-Live01";
  fs::create_directories(live);
  const fs::path rendering = root.data_dir() / "music" / ".0123456789abcdef.mp3";
  std::ofstream(rendering) << "halb";
  auto env = root.environment();
  env["TMPDIR"] = outside.path().string();
  const ExitResult second = run_server_to_exit(standard_arguments(std::to_string(server.port())), env);
  EXPECT_EQ(second.exit_code, 1) << second.output;
  EXPECT_TRUE(fs::is_directory(live));
  EXPECT_TRUE(fs::exists(rendering));
}

}  // namespace
}  // namespace studio::testing
