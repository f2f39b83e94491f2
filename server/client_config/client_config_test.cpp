/*
 * Checks the installer-log excerpt on its own and the configuration document as a whole, both
 * against real files in a temporary folder. The excerpt tests write a log, call install_log_tail
 * and compare complete lists of lines. The document tests share a fixture whose Config points
 * below that folder while nothing exists there yet, so the files and lock folders a test creates
 * decide the state of a component. They call client_config again after a change on disk, because
 * the document reflects the files present at the time of the call.
 */
#include "client_config/client_config.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace studio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::TempDir;
using testing::write_file;
using Lines = std::vector<std::string>;

TEST(InstallLogTail, CleansTheLastLinesOfTheLog) {
  TempDir temp;
  // In the first row the sequences ending in "m" vanish, the bare "\x1b[m" included, while
  // "\x1b[?25l" stays because it sets no colour. Its second line holds only blanks and drops out,
  // so four source lines plus one blank one give four results.
  const struct {
    std::string name;
    std::string content;
    Lines expected;
  } cases[] = {
      {"colours and line ends",
       "\x1b[1;32m[OK]\x1b[0m Pakete geladen\r\n  \r\n\t eingerückt \t\r\n\x1b[31mFEHLER\x1b[m: pip\n"
       "ESC ohne Folge \x1b[?25l bleibt\n",
       {"[OK] Pakete geladen", "eingerückt", "FEHLER: pip", "ESC ohne Folge \x1b[?25l bleibt"}},
      {"only the last eight",
       "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n",
       {"3", "4", "5", "6", "7", "8", "9", "10"}},
      {"a carriage return inside a line joins it",
       "Fortschritt 10%\rFortschritt 100%\n",
       {"Fortschritt 10%Fortschritt 100%"}},
      {"empty file", "", {}},
  };
  // Each row overwrites the same install.log, so a row depends only on its own content. EXPECT_EQ
  // lets the remaining rows run after a mismatch, and c.name tells which one failed.
  for (const auto& c : cases) {
    const fs::path file = temp / "install.log";
    write_file(file, c.content);
    EXPECT_EQ(install_log_tail(file), c.expected) << c.name;
  }
  EXPECT_EQ(install_log_tail(temp / "missing.log"), Lines{});
  // The path exists but cannot be read as a log, so a mere existence check in the reader would not
  // be enough.
  EXPECT_EQ(install_log_tail(temp.path()), Lines{}) << "a folder is no log";
}

TEST(InstallLogTail, ReadsOnlyTheEndAndCutsLongLinesByCharacter) {
  TempDir temp;
  const fs::path file = temp / "install.log";
  // Far more than the window, so that a reader of the whole file would also see the first line,
  // and a window that starts inside a two-byte character.
  std::string content = "ANFANG\n" + std::string(20000, 'x') + "\n";
  // Behind the run of x come 24 bytes here, 501 for the a/b line and 801 for the umlauts, 1326 in
  // all. The 12000-byte window therefore still holds 10673 x and their line end, but not ANFANG.
  for (int i = 0; i < 3; ++i) content += "Zeile " + std::to_string(i) + "\n";
  content += std::string(200, 'a') + std::string(300, 'b') + "\n";
  std::string umlauts;
  for (int i = 0; i < 400; ++i) umlauts += "ü";
  content += umlauts + "\n";
  write_file(file, content);

  const Lines tail = install_log_tail(file);
  // ASSERT instead of EXPECT, because the indexes below would read past the end of a shorter list.
  ASSERT_EQ(tail.size(), 6u);
  EXPECT_EQ(tail[0].find("ANFANG"), std::string::npos);
  EXPECT_EQ(tail[0], std::string(320, 'x')) << "cut to 320 characters";
  EXPECT_EQ(tail[1], "Zeile 0");
  // The line has 500 characters. Keeping the first 320 leaves all 200 a and 120 of the b, which
  // shows that the cut drops the end of the line and not its beginning.
  EXPECT_EQ(tail[4], std::string(200, 'a') + std::string(120, 'b'));
  std::string expected_umlauts;
  // 400 umlauts take 800 bytes in UTF-8. A cut after 320 bytes would leave only 160 of them.
  for (int i = 0; i < 320; ++i) expected_umlauts += "ü";
  EXPECT_EQ(tail[5], expected_umlauts) << "320 characters, not 320 bytes";

  // A window that begins in the middle of "ü" decodes the stray byte as a replacement character.
  std::string many_umlauts;
  // 7000 umlauts and the line end make 14001 bytes, so the window starts at offset 2001, an odd
  // offset and thus the second byte of an "ü". Without the line end it would start at 2000, on a
  // whole character, and the case would not be tested.
  for (int i = 0; i < 7000; ++i) many_umlauts += "ü";
  write_file(file, many_umlauts + "\n");
  const Lines split = install_log_tail(file);
  ASSERT_EQ(split.size(), 1u);
  EXPECT_EQ(split[0].substr(0, 3), "\xEF\xBF\xBD");
}

// Starting point of the document tests: a Config for which neither component is installed.
// GoogleTest builds a new fixture for each test, so files from one test are not seen by the next.
class ClientConfigTest : public ::testing::Test {
 protected:
  // The order matters where a path is built from an earlier one: root before sfx_worker, log_dir
  // before sfx_install_log, profile_log_dir before vocal_fx_install_log. The log folders are kept
  // distinct so that a test can place a log in exactly one of them.
  void SetUp() override {
    const fs::path base = temp_.path();
    config_.root = base / "root";
    config_.data_dir = base / "data";
    config_.log_dir = base / "logs";
    config_.host_log_dir = base / "root" / "logs";
    config_.profile_log_dir = base / "data" / "logs" / "components";
    config_.ace_step_url = "http://127.0.0.1:8001";
    config_.sfx_python = base / "sfx" / "bin" / "python";
    config_.sfx_worker = config_.root / "tools" / "sound_effect_worker";
    config_.sfx_ready_marker = base / "sfx" / ".zivurerored-ready-v3";
    config_.sfx_install_lock = base / "sfx" / ".zivurerored-moss-installing";
    config_.sfx_status_file = base / "sfx" / ".zivurerored-moss-status.json";
    config_.sfx_install_log = config_.log_dir / "moss-install.log";
    config_.vocal_fx_python = base / "vocal" / "bin" / "python";
    config_.vocal_fx_ready_marker = base / "vocal" / ".zivurerored-vocal-fx-ready-v6";
    config_.vocal_fx_install_lock = base / "vocal" / ".zivurerored-vocal-fx-installing";
    config_.vocal_fx_status_file = base / "vocal" / ".zivurerored-vocal-fx-status.json";
    config_.vocal_fx_install_log = config_.profile_log_dir / "vocal-fx-install.log";
    config_.search_path = "/usr/bin:/bin";
  }

  TempDir temp_;
  Config config_;
};

TEST_F(ClientConfigTest, KeysComeInTheInterfaceOrderWithTheFixedValues) {
  // One byte short of 201 MiB, so rounding to the nearest or upwards would give 201 instead of
  // 200.
  config_.max_upload_bytes = 200LL * 1048576 + 1048575;  // rounded down
  const json document = client_config(config_);
  std::vector<std::string> keys;
  // The order can be checked only because json is ordered_json here; plain nlohmann::json would
  // sort the keys by name.
  for (const auto& item : document.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "ace_step_url", "max_upload_mb", "voice_reference_mode", "source_audio_modes",
                      "sound_effect_engine", "sound_effect_engine_ready", "sound_effect_engine_installing",
                      "sound_effect_engine_failed", "sound_effect_engine_status", "vocal_effect_processor_ready",
                      "vocal_effect_processor", "vocal_effect_processor_installing", "vocal_effect_processor_failed",
                      "vocal_effect_processor_status", "version"}));
  EXPECT_EQ(document["ace_step_url"], "http://127.0.0.1:8001");
  EXPECT_EQ(document["max_upload_mb"], 200);
  EXPECT_EQ(document["voice_reference_mode"], "reference_audio");
  EXPECT_EQ(document["source_audio_modes"], json::parse(R"(["cover", "complete", "style_reference"])"));
  EXPECT_EQ(document["sound_effect_engine"], "MOSS-SoundEffect-v2.0");
  EXPECT_EQ(document["vocal_effect_processor"], "Demucs CPU vocal separation + FFmpeg DSP");
  EXPECT_EQ(document["version"], config_.app_version);
}

TEST_F(ClientConfigTest, VocalLockWithoutWorkerFailsAndShowsTheCleanedInstallerLog) {
  // The lock is a folder, and nothing else of the installation exists, neither a status file nor a
  // running worker. The state "failed" therefore follows from the lock alone.
  fs::create_directories(config_.vocal_fx_install_lock);
  std::string log;
  for (int i = 1; i <= 10; ++i) log += "\x1b[33mSchritt " + std::to_string(i) + "\x1b[0m\r\n";
  write_file(config_.profile_log_dir / "vocal-fx-install.log", log);

  const json status = client_config(config_)["vocal_effect_processor_status"];
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["phase"], "worker_stopped");
  EXPECT_EQ(status["log_file"], "vocal-fx-install.log");
  EXPECT_EQ(status["log_tail"], json::parse(R"(["Schritt 3", "Schritt 4", "Schritt 5", "Schritt 6", "Schritt 7",
                                                  "Schritt 8", "Schritt 9", "Schritt 10"])"));
  const json document = client_config(config_);
  EXPECT_EQ(document["vocal_effect_processor_failed"], true);
  EXPECT_EQ(document["vocal_effect_processor_installing"], false);
  EXPECT_EQ(document["vocal_effect_processor_ready"], false);
}

TEST_F(ClientConfigTest, InstallerLogIsFoundWhereTheSystemViewLooksForIt) {
  // The vocal log only in the older data folder; the MOSS log nowhere, so its search creates it.
  write_file(config_.data_dir / "logs" / "vocal-fx-install.log", "alt\n");
  const json document = client_config(config_);
  // The Config names the file in the components folder, where this test puts nothing, so the line
  // can only come from the fallback to data/logs.
  EXPECT_EQ(document["vocal_effect_processor_status"]["log_tail"], json::parse(R"(["alt"])"));
  const json moss = document["sound_effect_engine_status"];
  EXPECT_EQ(moss["state"], "not_installed");
  EXPECT_EQ(moss["log_file"], "moss-install.log");
  // While a component is not ready an empty excerpt is still present as an empty array, unlike the
  // ready state, where the key is absent.
  EXPECT_EQ(moss["log_tail"], json::array());
  EXPECT_TRUE(fs::exists(config_.log_dir / "moss-install.log"));
}

TEST_F(ClientConfigTest, SoundEffectEngineNeedsInterpreterMarkerAndWorker) {
  // Empty files are enough, since readiness depends on the three paths being there and not on
  // their content.
  write_file(config_.sfx_python, "");
  write_file(config_.sfx_ready_marker, "");
  EXPECT_EQ(client_config(config_)["sound_effect_engine_ready"], false) << "worker missing";
  write_file(config_.sfx_worker, "");
  const json document = client_config(config_);
  EXPECT_EQ(document["sound_effect_engine_ready"], true);
  EXPECT_EQ(document["sound_effect_engine_status"]["state"], "ready");
  EXPECT_FALSE(document["sound_effect_engine_status"].contains("log_tail")) << "no log excerpt once ready";

  // A lock left behind by an update that died counts as failed even with the marker present.
  write_file(config_.sfx_status_file, R"({"state": "installing", "phase": "pip"})");
  fs::create_directories(config_.sfx_install_lock);
  // The three files of a ready engine are still in place and the status file claims "installing"
  // in phase "pip". The lock without a worker outweighs both, so the reported phase is
  // worker_stopped.
  const json stale = client_config(config_);
  EXPECT_EQ(stale["sound_effect_engine_failed"], true) << "lock without a live worker";
  EXPECT_EQ(stale["sound_effect_engine_status"]["phase"], "worker_stopped");
}

}  // namespace
}  // namespace studio
