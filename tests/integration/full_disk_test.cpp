// The real server on a full disk (the preloaded full_disk library fills its data folder at will):
// every write that finds no space answers 507 with the German text and leaves what was there,
// while signing in and reading go on as long as nothing needs to be written.

#include "tests/integration/full_disk.h"
#include "tests/integration/standin_engine.h"
#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace studio::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view BOUNDARY = "----full-disk-boundary";
const Json DISK_FULL = {
    {"detail", "Der Speicherplatz ist voll. Bitte gib auf dem Laufwerk Platz frei und versuche es erneut."}};
const std::string PASSWORD = "ein-sicheres-Passwort";

std::string text_part(const std::string& name, const std::string& value) {
  return "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// A form with the consent and name fields the uploads need and one WAV file in `file_field`.
std::string upload_form(const std::string& file_field) {
  std::string wav = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
  wav.resize(64 * 1024, 'w');
  return text_part("name", "Probe") + text_part("consent", "true") + "--" + std::string(BOUNDARY) +
         "\r\nContent-Disposition: form-data; name=\"" + file_field + "\"; filename=\"probe.wav\"\r\n"
         "Content-Type: audio/wav\r\n\r\n" + wav + "\r\n--" + std::string(BOUNDARY) + "--\r\n";
}

// Every file below `folder`, as paths relative to it.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FullDiskServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(anna_.register_profile("anna", PASSWORD).status, 200); }

  RawResponse upload(const std::string& path, const std::string& file_field) {
    return request(anna_.port(), "POST", path,
                   {{"Origin", "http://127.0.0.1:" + std::to_string(anna_.port())},
                    {"Cookie", "zivurerored_session=" + anna_.cookie()},
                    {"Content-Type", "multipart/form-data; boundary=" + std::string(BOUNDARY)}},
                   upload_form(file_field));
  }

  static Json json_of(const RawResponse& answer) { return Json::parse(answer.body); }

  static std::map<std::string, std::string> with_engine(std::map<std::string, std::string> env,
                                                        const StandinEngine& engine) {
    env["ACESTEP_API_URL"] = engine.url();
    return env;
  }

  FullDisk disk_;
  StandinEngine engine_;
  ProjectRoot root_;
  StudioProcess server_{root_, with_engine(disk_.environment(), engine_)};
  StudioClient anna_{server_.port()};
};

TEST_F(FullDiskServer, EachWriteThatFindsNoSpaceAnswers507AndLeavesWhatWasThere) {
  ASSERT_EQ(upload("/api/voices", "audio").status, 200);
  ASSERT_EQ(anna_.put("/api/profile/state", R"({"state":{"alt":1}})").status, 200);
  ASSERT_EQ(anna_.put("/api/system/flux2", R"({"base_url":"http://127.0.0.1:9"})").status, 200);
  const std::vector<std::string> stored = files_below(root_.data_dir());
  const std::string flux2_config = read_file(root_.data_dir() / "flux2-local.json");

  disk_.fill(root_.data_dir());
  StudioClient ben(server_.port());
  const struct {
    std::string name;
    std::function<RawResponse()> send;
  } writes[] = {
      {"voice upload", [&] { return upload("/api/voices", "audio"); }},
      {"take upload", [&] { return upload("/api/takes", "audio"); }},
      {"training dataset upload", [&] { return upload("/api/training/datasets", "files"); }},
      {"profile state (database)", [&] { return anna_.put("/api/profile/state", R"({"state":{"neu":2}})"); }},
      {"new profile (database)", [&] { return ben.register_profile("ben", PASSWORD); }},
      {"song request (database)",
       [&] { return anna_.post("/api/generate", R"({"prompt":"Rock","lyrics":"[Instrumental]","instrumental":true})"); }},
      {"ComfyUI address (file replaced whole)",
       [&] { return anna_.put("/api/system/flux2", R"({"base_url":"http://localhost:9"})"); }},
  };
  for (const auto& write : writes) {
    SCOPED_TRACE(write.name);
    const RawResponse answer = write.send();
    EXPECT_EQ(answer.status, 507);
    EXPECT_EQ(json_of(answer), DISK_FULL);
  }
  // Nothing half written stays, nothing stored is lost.
  EXPECT_EQ(files_below(root_.data_dir()), stored);
  EXPECT_EQ(read_file(root_.data_dir() / "flux2-local.json"), flux2_config);
  EXPECT_EQ(json_of(anna_.get("/api/profile/state")).at("state"), Json({{"alt", 1}}));
  EXPECT_EQ(json_of(anna_.get("/api/voices")).size(), 1u);
  // The log keeps which write it was.
  EXPECT_NE(server_.log().find("No space left on device"), std::string::npos) << server_.log();

  // With room again, each of them goes through.
  disk_.make_room();
  for (const auto& write : writes) {
    const RawResponse answer = write.send();
    EXPECT_EQ(answer.status, 200) << write.name << ": " << answer.body;
  }
}

TEST_F(FullDiskServer, SigningInAndReadingGoOnWhileNothingNeedsWriting) {
  disk_.fill(root_.data_dir());
  StudioClient again(server_.port());
  const RawResponse login = again.login("anna", PASSWORD);
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_FALSE(again.cookie().empty());
  EXPECT_EQ(json_of(again.get("/api/auth/status")).at("authenticated"), true);
  const RawResponse state = again.get("/api/profile/state");
  EXPECT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(json_of(state).at("state"), Json::object());

  // Without its signing key, a session needs a write: the key cannot be made on a full disk.
  fs::remove(root_.data_dir() / ".session-signing-key");
  StudioClient keyless(server_.port());
  const RawResponse refused = keyless.login("anna", PASSWORD);
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(json_of(refused), DISK_FULL);
  EXPECT_TRUE(keyless.cookie().empty());
  for (const std::string& file : files_below(root_.data_dir())) {
    EXPECT_EQ(file.find(".session-signing-key"), std::string::npos) << file;
  }

  disk_.make_room();
  EXPECT_EQ(keyless.login("anna", PASSWORD).status, 200);
}

}  // namespace
}  // namespace studio::testing
