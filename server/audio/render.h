#pragma once
// Every FFmpeg render of the studio: each reads its input files, writes one new output file and
// never touches its inputs. FFmpeg is started through the proc/ runner with a fixed argument
// vector and is looked up on the search path at every call, so installing or repairing it takes
// effect without a server restart. A render ends with the server, however the server ends.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

// A failed render. what() is the German text the routes answer as the 502 detail, with FFmpeg's
// own last words; summary() leaves those out (they name server paths), for texts that are kept
// with a song.
class RenderError : public std::runtime_error {
 public:
  explicit RenderError(const std::string& message, std::string summary = {})
      : std::runtime_error(message), summary_(std::move(summary)) {}
  std::string summary() const { return summary_.empty() ? what() : summary_; }

 private:
  std::string summary_;
};

inline constexpr std::chrono::seconds RENDER_TIME_LIMIT{900};
inline constexpr std::chrono::seconds VOCAL_MIX_TIME_LIMIT{600};

// How a render finds and bounds FFmpeg. The defaults are what the server uses; tests inject a
// search path without FFmpeg or a short limit.
struct RenderOptions {
  std::optional<std::string> search_path;              // empty: the PATH of this process, read at each call
  std::optional<std::chrono::milliseconds> time_limit;  // empty: the render's own limit
};

// Settings of the mixing desk, in dB (reverb 0..1); 0 leaves a stage out.
struct MixSettings {
  double volume_db = 0;
  double bass_db = 0;
  double treble_db = 0;
  double reverb = 0;
};

// The codec arguments for `format` (mp3, wav, flac, opus, aac), or nothing for another format.
std::optional<std::vector<std::string>> audio_codec_args(std::string_view format);

// The filter chain of a vocal effect at `amount` (0..100, clamped). "none" and an amount of 0 give
// "". Throws RenderError "Unbekannter Stimmverzerrer: <effect>" for an unknown effect.
std::string build_vocal_effect_filter(std::string_view effect, double amount);

// The -filter_complex graph that lays the vocal (input 1) over the backing (input 0).
std::string vocal_mix_graph(double vocal_gain_db, std::string_view vocal_effect, double vocal_effect_amount);

// The afftdn filter of a noise reduction level (light, balanced, strong); throws RenderError
// "Unbekannte Rauschminderungsstufe: <level>" for another.
std::string noise_reduction_filter(std::string_view level);

// The -af chain of the mixing desk; all settings 0 give the limiter alone.
std::string song_mix_chain(const MixSettings& settings);

// The -filter_complex graph that places the effect (input 1) into the song (input 0).
std::string insert_effect_graph(double position_seconds, double gain_db);

void mix_voice_with_backing(const std::filesystem::path& backing, const std::filesystem::path& vocal,
                            const std::filesystem::path& output, std::string_view format, double vocal_gain_db = 0,
                            std::string_view vocal_effect = "none", double vocal_effect_amount = 0,
                            const RenderOptions& options = {});

void process_music_noise_reduction(const std::filesystem::path& source, const std::filesystem::path& output,
                                   std::string_view format, std::string_view level = "balanced",
                                   const RenderOptions& options = {});

void process_song_mix(const std::filesystem::path& source, const std::filesystem::path& output,
                      std::string_view format, const MixSettings& settings, const RenderOptions& options = {});

void process_song_remaster(const std::filesystem::path& source, const std::filesystem::path& output,
                           std::string_view format, const RenderOptions& options = {});

// Re-encodes `source` as `format` (48 kHz stereo): how the studio turns the engine's lossless audio
// into the user's format, and any recording into WAV for the engine.
void transcode_audio(const std::filesystem::path& source, const std::filesystem::path& output, std::string_view format,
                     const RenderOptions& options = {});

// Keeps the first `duration` seconds. Returns false, without error, when FFmpeg is not installed
// (the caller decides what to do then); throws RenderError when the render fails.
bool trim_audio(const std::filesystem::path& source, const std::filesystem::path& output, std::string_view format,
                double duration, const RenderOptions& options = {});

// The result keeps the song's length; an effect placed past its end is not heard.
void insert_effect_audio(const std::filesystem::path& song, const std::filesystem::path& effect,
                         const std::filesystem::path& output, std::string_view format, double position_seconds,
                         double gain_db, const RenderOptions& options = {});

}  // namespace studio
