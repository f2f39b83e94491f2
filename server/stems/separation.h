#pragma once
// Source separation with Demucs (model htdemucs, on the CPU) through the runner of the Vocal-FX
// component, tools/demucs_compat_runner, which takes Demucs's own separation command line and
// writes WAV stems under <out>/htdemucs/<input name without its extension>/. Two features use it:
// a vocal effect laid on the separated AI voice of a generated song, and the export of a library
// song as four stems in a ZIP archive.
//
// Every run starts from absolute paths (a stored name beginning with "-" can never read as an
// option), in its own process group, in the project root, with the server's environment plus four
// math threads; it works in a private folder made with mkdtemp in the server's scratch folder that
// is always removed again (at the next start, should the server die during the run). The runner and
// what it starts end with the server.

#include "core/config.h"
#include "http/router.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

inline constexpr std::chrono::seconds DEMUCS_TIME_LIMIT{1800};

// How separation runs are bounded and where they work. The defaults are the server's; tests
// shorten the limit and keep work folders in a folder of their own.
struct SeparationOptions {
  std::chrono::milliseconds time_limit{DEMUCS_TIME_LIMIT};
  std::filesystem::path work_parent;  // empty: the server's scratch folder (Config::work_dir)
};

// A failed vocal effect; what() is the German text that the song's metadata records.
class VocalEffectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server's environment for a separation run: `base` with OMP_NUM_THREADS and MKL_NUM_THREADS
// set to 4 and TORCHDYNAMO_DISABLE to 1 (replacing values of the same names).
std::vector<std::string> separation_environment(const std::vector<std::string>& base);

// The last `capacity` non-empty lines of a program's output, fed in pieces of any size. Each line
// is decoded as UTF-8 (malformed bytes become U+FFFD) and trimmed. A line that grows beyond a
// limit keeps only its end, so an endless line (a progress bar redrawn with "\r") cannot use up
// the server's memory.
class OutputTail {
 public:
  explicit OutputTail(std::size_t capacity) : capacity_(capacity) {}
  void feed(std::string_view piece);
  // The kept lines, oldest first, including an unfinished last line.
  std::vector<std::string> lines() const;

 private:
  void push(std::string_view raw_line);
  std::size_t capacity_;
  std::deque<std::string> lines_;
  std::string pending_;
};

// Writes `output` from `input` with `effect` at `amount` laid on the separated voice alone: the
// song is split into voice and instrumental, and the voice is mixed back over the instrumental
// through the effect chain at 0 dB. Effect "none" or an amount of 0 or less copies the input
// (keeping its times) without starting Demucs. Throws VocalEffectError, or the RenderError of the
// mix, with the text users see; never changes `input`.
void apply_effect_to_generated_vocal(const Config& config, const std::filesystem::path& input,
                                     const std::filesystem::path& output, const std::string& format,
                                     const std::string& effect, double amount, const std::string& task_id,
                                     const SeparationOptions& options = {});

// The file name part of the stems download: runs of characters outside A-Z, a-z, 0-9, ".", "_"
// and "-" become one "_", leading and trailing "." and "_" go, at most 80 characters; "Song" when
// nothing is left.
std::string safe_stems_title(std::string_view title);

// POST /api/library/{song_id}/stems: the song as a ZIP of its four stems.
void register_stem_routes(Router& router, const Config& config, const SeparationOptions& options = {});

}  // namespace studio
