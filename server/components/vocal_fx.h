#pragma once
// Whether the vocal-effect processor can run: its own Python environment, the marker its installer
// writes last, the separation runner of the product tree and FFmpeg. The sound-effect engine plays
// no part in it.

#include "core/config.h"

#include <filesystem>

namespace studio {

// The runner that separates the voice before the effect is applied, inside the project root.
std::filesystem::path demucs_runner_path(const Config& config);

// True when the vocal-effect interpreter, its ready marker and the separation runner exist and
// `ffmpeg` is found on the server's search path. Looks at the file system on every call: an
// installation finishing while the server runs counts at once.
bool vocal_fx_processor_ready(const Config& config);

}  // namespace studio
