#pragma once
// The engine's VAE encoder encodes reference audio in 30-second chunks on cards with more than
// 8 GB, so a 29.76-second reference passes through as one encode on a 20 GB card. On ROCm builds
// the patch makes it use 10-second chunks and keeps the engine's own overlap logic.

#include <filesystem>
#include <string>
#include <string_view>

namespace supervisor {

inline constexpr std::string_view VAE_PATCH_MARKER = "ZIVURERORED_ROCM_VAE_CHUNK_SECONDS = 10";

struct PatchResult {
  bool applied = false;  // the file carries the patch now (also when it already did)
  std::string message;   // the line to print
};

// The patched text, or the empty string when `text` holds no known chunk-size line.
std::string patch_vae_text(std::string_view text);

// Patches <engine>/acestep/core/generation/handler/vae_encode.py in place (through a temporary
// file and a rename), keeping the unpatched text once as vae_encode.py.zivurerored.bak.
PatchResult patch_acestep_rocm_vae_chunking(const std::filesystem::path& engine_dir);

}  // namespace supervisor
