// The configuration document the interface loads at start, from the real server with its default
// settings: nothing of the optional components is installed on a test machine.

#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace studio::testing {
namespace {

using Json = nlohmann::ordered_json;

TEST(ClientConfig, DefaultDocumentInItsKeyOrder) {
  ProjectRoot root;
  StudioProcess server(root);
  StudioClient client(server.port());
  const RawResponse answer = client.get("/api/config");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json document = Json::parse(answer.body);
  std::vector<std::string> keys;
  for (const auto& item : document.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "ace_step_url", "max_upload_mb", "voice_reference_mode", "source_audio_modes",
                      "sound_effect_engine", "sound_effect_engine_ready", "sound_effect_engine_installing",
                      "sound_effect_engine_failed", "sound_effect_engine_status", "vocal_effect_processor_ready",
                      "vocal_effect_processor", "vocal_effect_processor_installing", "vocal_effect_processor_failed",
                      "vocal_effect_processor_status", "version"}));
  EXPECT_EQ(document["max_upload_mb"], 200);
  EXPECT_EQ(document["version"], "1.1.5");
  EXPECT_EQ(document["sound_effect_engine_ready"], false);
  EXPECT_EQ(document["sound_effect_engine_status"]["state"], "not_installed");
  EXPECT_EQ(document["sound_effect_engine_status"]["log_file"], "moss-install.log");
  EXPECT_TRUE(document["vocal_effect_processor_status"]["log_tail"].is_array());
}

}  // namespace
}  // namespace studio::testing
