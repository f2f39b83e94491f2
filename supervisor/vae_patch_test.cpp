#include "vae_patch.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using studio::testing::read_file;
using studio::testing::TempDir;
using studio::testing::write_file;

const char* const ENCODER =
    "def encode(self, audio):\n"
    "    gpu_memory = get_gpu_memory()\n"
    "    if audio.shape[-1] > 0:\n"
    "        chunk_size = 48000 * 15 if gpu_memory <= 8 else 48000 * 30  \n"
    "        overlap = 48000 * 2\n"
    "    chunk_size = 48000 * 15 if gpu_memory <= 8 else 48000 * 30\n";

const char* const PATCHED =
    "def encode(self, audio):\n"
    "    gpu_memory = get_gpu_memory()\n"
    "    if audio.shape[-1] > 0:\n"
    "        # ZIVURERORED_ROCM_VAE_CHUNK_SECONDS = 10\n"
    "        if getattr(torch.version, \"hip\", None):\n"
    "            chunk_size = 48000 * 10\n"
    "        else:\n"
    "            chunk_size = 48000 * 15 if gpu_memory <= 8 else 48000 * 30\n"
    "        overlap = 48000 * 2\n"
    "    chunk_size = 48000 * 15 if gpu_memory <= 8 else 48000 * 30\n";

fs::path encoder_file(const TempDir& engine) {
  return engine / "acestep/core/generation/handler/vae_encode.py";
}

TEST(VaePatch, ReplacesTheFirstLineKeepingIndentAndLineEnds) {
  EXPECT_EQ(patch_vae_text(ENCODER), PATCHED);
  const std::string crlf = patch_vae_text("x\r\n\tchunk_size = 48000 * 15 if gpu_memory <= 8 else 48000 * 30\r\ny");
  EXPECT_EQ(crlf,
            "x\r\n\t# ZIVURERORED_ROCM_VAE_CHUNK_SECONDS = 10\r\n\tif getattr(torch.version, \"hip\", None):\r\n"
            "\t    chunk_size = 48000 * 10\r\n\telse:\r\n\t    chunk_size = 48000 * 15 if gpu_memory <= 8 else 48000 * "
            "30\r\ny");
  // Something else on the line is another version of the engine.
  EXPECT_EQ(patch_vae_text("chunk_size = 48000 * 15 if gpu_memory <= 8 else 48000 * 30 # tuned\n"), "");
}

TEST(VaePatch, SecondRunChangesNothingAndKeepsOneBackup) {
  TempDir engine;
  write_file(encoder_file(engine), ENCODER);
  fs::path backup = encoder_file(engine);
  backup += ".zivurerored.bak";

  const PatchResult first = patch_acestep_rocm_vae_chunking(engine.path());
  EXPECT_TRUE(first.applied);
  EXPECT_EQ(first.message, "ROCm-VAE-Chunking aktiviert: 10-Sekunden-Bloecke mit ACE-Step-Standard-Ueberlappung.");
  EXPECT_EQ(read_file(encoder_file(engine)), PATCHED);
  EXPECT_EQ(read_file(backup), ENCODER);

  const auto patched_time = fs::last_write_time(encoder_file(engine));
  const PatchResult second = patch_acestep_rocm_vae_chunking(engine.path());
  EXPECT_TRUE(second.applied);
  EXPECT_EQ(second.message, "ROCm-VAE-Chunking ist bereits auf 10 Sekunden gesetzt.");
  EXPECT_EQ(read_file(encoder_file(engine)), PATCHED);
  EXPECT_EQ(fs::last_write_time(encoder_file(engine)), patched_time);
  EXPECT_EQ(read_file(backup), ENCODER);
  EXPECT_FALSE(fs::exists(encoder_file(engine).string() + ".tmp"));
}

// A backup from an earlier run is the original text and must survive a later patch.
TEST(VaePatch, ExistingBackupIsNeverReplaced) {
  TempDir engine;
  write_file(encoder_file(engine), ENCODER);
  write_file(encoder_file(engine).string() + ".zivurerored.bak", "original of an older engine\n");
  EXPECT_TRUE(patch_acestep_rocm_vae_chunking(engine.path()).applied);
  EXPECT_EQ(read_file(encoder_file(engine).string() + ".zivurerored.bak"), "original of an older engine\n");
}

TEST(VaePatch, UnknownOrMissingFileIsLeftUntouched) {
  TempDir engine;
  const PatchResult missing = patch_acestep_rocm_vae_chunking(engine.path());
  EXPECT_FALSE(missing.applied);
  EXPECT_EQ(missing.message, "WARNUNG: VAE-Chunk-Patch nicht moeglich; Datei fehlt: " + encoder_file(engine).string());

  const std::string unknown = "chunk_size = 48000 * 20\n";
  write_file(encoder_file(engine), unknown);
  const PatchResult result = patch_acestep_rocm_vae_chunking(engine.path());
  EXPECT_FALSE(result.applied);
  EXPECT_EQ(result.message, "WARNUNG: Unbekannte ACE-Step-VAE-Version; Standard-Chunking bleibt unveraendert.");
  EXPECT_EQ(read_file(encoder_file(engine)), unknown);
  EXPECT_FALSE(fs::exists(encoder_file(engine).string() + ".zivurerored.bak"));
}

}  // namespace
}  // namespace supervisor
