// Static files and song audio of the real server: ranges from huge files without reading them,
// ranges reaching past the end, media types, and nothing from outside the static folder.

#include "tests/integration/library_database.h"
#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace studio::testing {
namespace {

namespace fs = std::filesystem;

// Peak resident memory of a process in KiB.
long peak_memory_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class StaticFiles : public ::testing::Test {
 protected:
  fs::path static_dir() const { return root_.root() / "app" / "static"; }
  ProjectRoot root_;
};

TEST_F(StaticFiles, ARangeOfAHugeFileIsServedWithoutReadingTheFile) {
  // 16 GiB, sparse: no test machine could read it into memory, and reading it through would take
  // far longer than the test is allowed to run.
  constexpr off_t SIZE = off_t{16} << 30;
  constexpr off_t OFFSET = off_t{12} << 30;
  const fs::path big = static_dir() / "riesig.wav";
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, SIZE), 0);
  const std::string marker = "ZIVUR-MARKE";
  ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), OFFSET), static_cast<ssize_t>(marker.size()));
  ::close(fd);

  StudioProcess server(root_);
  const std::string range = "bytes=" + std::to_string(OFFSET) + "-" + std::to_string(OFFSET + 65535);
  const RawResponse answer = request(server.port(), "GET", "/static/riesig.wav", {{"Range", range}});
  EXPECT_EQ(answer.status, 206);
  EXPECT_EQ(answer.header("Content-Range"),
            "bytes " + std::to_string(OFFSET) + "-" + std::to_string(OFFSET + 65535) + "/" + std::to_string(SIZE));
  EXPECT_EQ(answer.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(answer.header("Content-Type"), "audio/wav");
  ASSERT_EQ(answer.body.size(), 65536u);
  EXPECT_EQ(answer.body.substr(0, marker.size()), marker);

  const RawResponse head = send_raw(server.port(), "HEAD /static/riesig.wav HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(SIZE));

  const RawResponse beyond = request(server.port(), "GET", "/static/riesig.wav", {{"Range", "bytes=" + std::to_string(SIZE) + "-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */" + std::to_string(SIZE));
  // Far below the file's size even for a sanitizer build, whose baseline alone is some 70 MiB.
  EXPECT_LT(peak_memory_kib(server.pid()), 256 * 1024) << "the server read far more than the ranges";
}

TEST_F(StaticFiles, MediaTypesFollowTheExtension) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.mp3", "audio/mpeg"}, {"a.wav", "audio/wav"},       {"a.flac", "audio/flac"},
      {"a.ogg", "audio/ogg"},  {"a.opus", "audio/ogg"},      {"a.m4a", "audio/mp4"},
      {"a.aac", "audio/aac"},  {"a.webm", "audio/webm"},     {"app.js", "text/javascript; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},                  {"m.svg", "image/svg+xml"},
      {"l.webp", "image/webp"}, {"h.pdf", "application/pdf"}, {"x.unbekannt", "application/octet-stream"},
  };
  for (const auto& [name, type] : files) write_file(static_dir() / name, "inhalt");
  StudioProcess server(root_);
  for (const auto& [name, type] : files) {
    const RawResponse answer = request(server.port(), "GET", "/static/" + name);
    EXPECT_EQ(answer.status, 200) << name;
    EXPECT_EQ(answer.header("Content-Type"), type) << name;
    EXPECT_EQ(answer.body, "inhalt") << name;
  }
}

TEST_F(StaticFiles, NothingOutsideTheStaticFolderIsServed) {
  write_file(root_.root() / "geheim.txt", "geheim");
  write_file(static_dir() / "sub" / "ok.txt", "ok");
  fs::create_symlink(root_.root() / "geheim.txt", static_dir() / "link.txt");
  fs::create_directory_symlink(root_.root(), static_dir() / "root-link");
  StudioProcess server(root_);
  EXPECT_EQ(request(server.port(), "GET", "/static/sub/ok.txt").body, "ok");
  for (const char* path :
       {"/static/../geheim.txt", "/static/%2e%2e/geheim.txt", "/static/sub/../../geheim.txt", "/static/sub%2f..%2f..%2fgeheim.txt",
        "/static/link.txt", "/static/root-link/geheim.txt", "/static//etc/hostname", "/static/sub", "/static/"}) {
    const RawResponse answer = request(server.port(), "GET", path);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.body.find("geheim"), std::string::npos) << path;
  }
}

// An empty file is a complete answer with "Content-Length: 0", and the connection stays usable.
TEST_F(StaticFiles, AnEmptyFileIsAnsweredWithItsLength) {
  write_file(static_dir() / "leer.txt", "");
  StudioProcess server(root_);
  RawConnection connection(server.port());
  connection.send("GET /static/leer.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const RawResponse empty = connection.read_response();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Length"), "0");
  EXPECT_EQ(empty.header_count("Transfer-Encoding"), 0u);
  EXPECT_EQ(empty.body, "");
  connection.send("GET /static/leer.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(connection.read_response().header("Content-Length"), "0");
}

// Ranges as RFC 9110 has them, on a static file and on a song alike: an end past the file is
// clamped to its last byte, a suffix longer than the file covers all of it, a start at or past the
// end is not satisfiable, and several ranges get the whole file. Every answer leaves the
// keep-alive connection usable for the next one.
TEST(FileRanges, RangesPastTheEndAreClampedOrRefusedOnOneConnection) {
  ProjectRoot root;
  constexpr std::size_t SIZE = 1000;
  std::string content;
  for (std::size_t i = 0; i < SIZE; ++i) content += static_cast<char>((i * 31 + i / 256) % 251);
  write_file(root.root() / "app" / "static" / "lied.mp3", content);
  fs::create_directories(root.data_dir() / "music");
  write_file(root.data_dir() / "music" / "s1.mp3", content);
  StudioProcess server(root);
  StudioClient anna(server.port());
  ASSERT_EQ(anna.register_profile("anna").status, 200);
  const fs::path db = root.data_dir() / "velmarant.sqlite3";
  run_sql(db, "INSERT INTO songs (id, task_id, title, prompt, lyrics, file_name, audio_format, created_at, "
              "metadata_json, owner_user_id, favorite, kind) SELECT 's1', 't', 'Lied', 'p', 'l', 's1.mp3', 'mp3', "
              "'2026-01-01T10:00:00+01:00', '{}', id, 0, 'song' FROM users WHERE username = 'anna';");

  struct Case {
    std::string range;
    int status;
    std::string content_range;  // "" for none
    std::size_t first;          // the bytes expected: content.substr(first, length)
    std::size_t length;
  };
  const std::string unsatisfiable = "bytes */1000";
  const std::vector<Case> cases = {
      {"bytes=0-1999", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=100-5000", 206, "bytes 100-999/1000", 100, 900},
      {"bytes=0-999", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=999-1000", 206, "bytes 999-999/1000", 999, 1},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
      {"bytes=1000-", 416, unsatisfiable, 0, 0},
      {"bytes=1010-1020", 416, unsatisfiable, 0, 0},
      {"bytes=-0", 416, unsatisfiable, 0, 0},
      {"bytes=0-9, 20-29", 200, "", 0, 1000},
      {"bytes=5000-, 0-9", 200, "", 0, 1000},
      {"bytes=1000-, 2000-3000", 416, unsatisfiable, 0, 0},
  };
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"static file", "GET /static/lied.mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"song", "GET /api/songs/s1/audio HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: zivurerored_session=" + anna.cookie() +
                   "\r\n"},
  };
  for (const auto& [what, head] : targets) {
    auto connection = std::make_unique<RawConnection>(server.port());
    for (const Case& c : cases) {
      SCOPED_TRACE(what + ", " + c.range);
      RawResponse answer;
      try {
        connection->send(head + "Range: " + c.range + "\r\n\r\n");
        answer = connection->read_response();
      } catch (const std::runtime_error& error) {
        ADD_FAILURE() << "the connection broke: " << error.what();
        connection = std::make_unique<RawConnection>(server.port());
        continue;
      }
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.header("Content-Range"), c.content_range);
      if (c.status == 416) {
        EXPECT_EQ(answer.body, R"({"detail":"Der angefragte Bereich liegt außerhalb der Datei."})");
      } else {
        EXPECT_EQ(answer.header("Content-Length"), std::to_string(c.length));
        EXPECT_EQ(answer.header("Content-Type"), "audio/mpeg");
        EXPECT_TRUE(answer.body == content.substr(c.first, c.length)) << "wrong bytes, " << answer.body.size();
      }
    }
    // The connection still serves a plain request after all of them.
    connection->send(head + "\r\n");
    try {
      EXPECT_EQ(connection->read_response().body.size(), SIZE) << what;
    } catch (const std::runtime_error& error) {
      ADD_FAILURE() << what << ": the connection broke: " << error.what();
    }
  }
}

// Opening a FIFO waits for a writer; enough such requests used to leave the server without a worker.
TEST_F(StaticFiles, SpecialFilesAreRefusedWithoutBlockingAWorker) {
  ASSERT_EQ(::mkfifo((static_dir() / "rohr.wav").c_str(), 0644), 0);
  StudioProcess server(root_);
  for (int i = 0; i < 40; ++i) {
    const RawResponse answer = request(server.port(), "GET", "/static/rohr.wav");
    ASSERT_EQ(answer.status, 404) << i;
  }
  EXPECT_EQ(request(server.port(), "GET", "/api/health").status, 200);
}

}  // namespace
}  // namespace studio::testing
