/*
 * Checks the training folder helpers against real files in temporary folders. The file tests build
 * a small tree with write_file, ask a helper and compare the complete answer, so a file too many
 * fails a test just as a missing one does. Some tests then rewrite or add a file and ask again, so
 * the steps inside them depend on their order.
 */
#include "training/training_files.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

namespace studio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Creates missing parent folders and replaces the content of an existing file, which later steps
// use to change an input.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Each file that must not count breaks one condition: the ".tmp.pt" ending, zero size or a foreign
// extension.
TEST(TrainingFiles, OnlyNonEmptyFinalTensorsCount) {
  testing::TempDir dataset;
  write_file(dataset.path() / "tensors" / "song-a.tmp.pt", "first pass");
  write_file(dataset.path() / "tensors" / "song-b.pt", "");
  write_file(dataset.path() / "tensors" / "song-c.pt", "tensor");
  write_file(dataset.path() / "tensors" / "deeper" / "song-d.pt", "tensor");
  write_file(dataset.path() / "tensors" / "notes.txt", "x");
  // The order is that of whole paths: "deeper" sorts before "song-c.pt", so song-d.pt comes first.
  // It also shows that subfolders are searched.
  EXPECT_EQ(training_final_tensor_files(dataset.path()),
            (std::vector<fs::path>{dataset.path() / "tensors" / "deeper" / "song-d.pt",
                                   dataset.path() / "tensors" / "song-c.pt"}));
  // Without a tensors folder the answer is an empty list, not an exception.
  testing::TempDir empty;
  EXPECT_TRUE(training_final_tensor_files(empty.path()).empty());
}

TEST(TrainingFiles, ExpectedAudioStaysInsideTheDataset) {
  testing::TempDir scratch;
  const fs::path dataset = fs::canonical(scratch.path()) / "set";
  write_file(dataset / "audio" / "001.wav", "a");
  write_file(dataset / "audio" / "002.flac", "b");
  write_file(dataset / "audio" / "notes.txt", "c");
  write_file(scratch.path() / "outside.wav", "d");
  // outside.wav exists, so the relative and the absolute path to it are refused for their place,
  // not as missing files; notes.txt is refused for its extension. The last sample names its file
  // by "filename" instead of "audio_path" and still counts.
  const Json samples = Json::array({
      {{"audio_path", "audio/001.wav"}},
      {{"audio_path", "../outside.wav"}},
      {{"audio_path", (scratch.path() / "outside.wav").string()}},
      {{"audio_path", "audio/notes.txt"}},
      {{"filename", "audio/002.flac"}},
  });
  write_file(dataset / "dataset.json", Json{{"samples", samples}}.dump());
  Config config;
  config.training_root = dataset.parent_path();
  EXPECT_EQ(training_expected_audio(config, dataset),
            (std::vector<fs::path>{dataset / "audio" / "001.wav", dataset / "audio" / "002.flac"}));

  // No sample resolves: every allowed file below audio.
  write_file(dataset / "dataset.json", Json{{"samples", Json::array({{{"audio_path", "../outside.wav"}}})}}.dump());
  EXPECT_EQ(training_expected_audio(config, dataset),
            (std::vector<fs::path>{dataset / "audio" / "001.wav", dataset / "audio" / "002.flac"}));
}

TEST(TrainingFiles, ACheckpointNeedsItsConfigAndNonEmptyWeights) {
  testing::TempDir checkpoints;
  Config config;
  config.training_checkpoint_dir = checkpoints.path();
  // "xl" is left out on purpose: the last case needs a variant that has a complete folder but is
  // not listed here.
  config.training_variants = {"base", "turbo", "sft"};
  // The folder is in upper case while the variant is "sft", so the match has to ignore case.
  write_file(checkpoints.path() / "ACESTEP-V15-SFT" / "config.json", "{}");
  EXPECT_FALSE(training_variant_checkpoint_exists(config, "sft"));
  write_file(checkpoints.path() / "ACESTEP-V15-SFT" / "model.safetensors", "");
  EXPECT_FALSE(training_variant_checkpoint_exists(config, "sft"));
  write_file(checkpoints.path() / "ACESTEP-V15-SFT" / "model.safetensors", "w");
  EXPECT_TRUE(training_variant_checkpoint_exists(config, "sft"));

  // The short folder name counts too, with any non-empty weight file directly in it.
  write_file(checkpoints.path() / "base" / "config.json", "{}");
  write_file(checkpoints.path() / "base" / "shard-1.bin", "w");
  EXPECT_TRUE(training_variant_checkpoint_exists(config, "base"));
  // Weights without their config.json do not make a model.
  write_file(checkpoints.path() / "acestep-v15-turbo" / "model.safetensors", "w");
  EXPECT_FALSE(training_variant_checkpoint_exists(config, "turbo"));
  // An unknown variant never counts, even with a matching folder.
  write_file(checkpoints.path() / "acestep-v15-xl" / "config.json", "{}");
  write_file(checkpoints.path() / "acestep-v15-xl" / "model.safetensors", "w");
  EXPECT_FALSE(training_variant_checkpoint_exists(config, "xl"));
}

TEST(TrainingFiles, ProfileKeysDifferPerProfileAndHaveTwentyDigits) {
  const std::string anonymous = training_profile_key(RequestContext{});
  const std::string anna = training_profile_key(RequestContext{"anna-id"});
  EXPECT_EQ(anonymous.size(), 20u);
  EXPECT_NE(anonymous, anna);
  // SHA-256 of "local-default-profile".
  EXPECT_EQ(anonymous, "35d68f89959e232547db");
}

}  // namespace
}  // namespace studio
