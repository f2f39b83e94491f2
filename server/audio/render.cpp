/*
 * Composes FFmpeg argument vectors and filter strings and runs each as one child process that
 * writes one output file. The public render functions look FFmpeg up first, then resolve effect,
 * level and codec, so a bad setting throws before a process is started. A command is
 * command_head(), then inputs and filters, then append_tail(), which puts the output path last;
 * run_ffmpeg() depends on that position when it checks the result. Failures leave as RenderError,
 * except that trim_audio() reports a missing FFmpeg by returning false. Nothing is kept between
 * calls.
 */
#include "audio/render.h"

#include "core/text.h"
#include "proc/process.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace studio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view MISSING_FFMPEG_TEXT =
    "FFmpeg ist nicht installiert. Bitte die ZivurErored-Reparatur ausführen.";
// The vocal mix words the same condition differently, and the tests compare both texts exactly, so
// the two cannot be merged.
constexpr std::string_view MISSING_FFMPEG_VOCAL_MIX_TEXT =
    "FFmpeg ist nicht installiert. Bitte ZivurErored über die Reparaturfunktion aktualisieren.";
constexpr std::string_view UNKNOWN_ERROR_TEXT = "Unbekannter FFmpeg-Fehler";
// Closes the graphs that add gain or sum two signals, where peaks can pass full scale. The limit
// is a linear amplitude: 0.97 is about -0.26 dB.
constexpr std::string_view LIMITER = "alimiter=limit=0.97";
// Both tails count code points, not bytes, and keep the end of the message.
constexpr std::size_t RENDER_ERROR_TAIL = 1000;
constexpr std::size_t VOCAL_MIX_ERROR_TAIL = 900;

// Rounds to a fixed number of decimals: 3.333 with 2 gives "3.33". snprintf takes its decimal
// separator from the C locale, and the filter strings need a point there, because a comma
// separates filters.
std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Converts decibels to a linear amplitude factor: -6 dB gives 10^(-0.3) = "0.501187", 0 dB gives
// "1.000000".
std::string gain_factor(double gain_db) { return fixed(std::pow(10.0, gain_db / 20.0), 6); }

// A search_path that is set replaces PATH completely. An unset PATH becomes an empty string, as
// getenv then returns null, which must not be turned into a string.
std::optional<fs::path> find_ffmpeg(const RenderOptions& options) {
  if (options.search_path) return find_on_path("ffmpeg", *options.search_path);
  const char* path = std::getenv("PATH");
  return find_on_path("ffmpeg", path ? path : "");
}

// The first element is only the program's name for itself; the resolved path travels separately in
// SpawnOptions. "-loglevel error" keeps progress out of the text that ends up in error messages,
// and "-y" overwrites an existing output instead of asking.
std::vector<std::string> command_head() { return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"}; }

// FFmpeg applies output options to the file named after them, so rate, channels and codec have to
// precede the path. Nothing may be appended after this call, since run_ffmpeg() takes the last
// argument as the output.
void append_tail(std::vector<std::string>& command, const std::vector<std::string>& codec, const fs::path& output) {
  command.insert(command.end(), {"-ar", "48000", "-ac", "2"});
  command.insert(command.end(), codec.begin(), codec.end());
  command.push_back(output.string());
}

std::vector<std::string> codec_or_fail(std::string_view format) {
  auto codec = audio_codec_args(format);
  if (!codec) throw RenderError("Nicht unterstütztes Audioformat: " + std::string(format));
  return *codec;
}

// Cuts by code points so that a multi-byte character such as "ü" is not split, which would leave
// invalid UTF-8 in the message.
std::string last_code_points(const std::string& text, std::size_t count) {
  const std::u32string points = to_code_points(text);
  if (points.size() <= count) return text;
  return to_utf8(std::u32string_view(points).substr(points.size() - count));
}

// The error_code overloads report a missing or unreadable file as false instead of throwing.
// file_size() returns the largest possible value on failure, which passes the "> 0" test, so error
// has to be looked at after it.
bool has_content(const fs::path& file) {
  std::error_code error;
  return fs::is_regular_file(file, error) && fs::file_size(file, error) > 0 && !error;
}

// Runs one render. It failed when FFmpeg could not start, ran past its limit, exited with another
// code than 0, or left the output (the last argument) missing or empty.
void run_ffmpeg(const fs::path& executable, const std::vector<std::string>& command, std::string_view action,
                std::chrono::milliseconds limit, std::size_t error_tail) {
  SpawnOptions spawn;
  spawn.executable = executable;
  spawn.argv = command;
  spawn.env = current_environment();
  // A render left running by a server that died would finish a file that no row names.
  spawn.ends_with_parent = true;
  SplitRun run;
  // A failed start is translated here, so callers handle one exception type for the whole render.
  try {
    run = run_split(std::move(spawn), limit);
  } catch (const std::system_error& error) {
    throw RenderError(std::string(action) + ": " + error.what());
  }
  // Checked before the exit code and the output, so a render stopped at its limit is reported as
  // such even if it left a partial file.
  if (run.timed_out) {
    // The cast cuts fractions off: a limit of 900 s reads 900, one of 400 ms reads 0.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    throw RenderError(std::string(action) + ": FFmpeg wurde nach dem Zeitlimit von " + std::to_string(seconds) +
                      " Sekunden abgebrochen.");
  }
  // Exit code 0 alone does not count as success; the output must also exist and hold at least one
  // byte.
  if (run.return_code == 0 && has_content(command.back())) return;
  // Standard error is preferred, standard output is second, and the generic text covers a process
  // that said nothing.
  std::string detail = trim(run.standard_error);
  if (detail.empty()) detail = trim(run.standard_output);
  if (detail.empty()) detail = UNKNOWN_ERROR_TEXT;
  // The second argument becomes summary(). The two throws above pass none, so their summary()
  // equals what().
  throw RenderError(std::string(action) + ": " + last_code_points(detail, error_tail),
                    std::string(action) + ". Die Einzelheiten stehen in zivurerored-web.log.");
}

// Default bounds of the renders other than the vocal mix, which calls run_ffmpeg() directly with a
// shorter limit and a shorter error tail.
void render(const fs::path& executable, const std::vector<std::string>& command, std::string_view action,
            const RenderOptions& options) {
  run_ffmpeg(executable, command, action, options.time_limit.value_or(RENDER_TIME_LIMIT), RENDER_ERROR_TAIL);
}

fs::path ffmpeg_or_fail(const RenderOptions& options) {
  auto ffmpeg = find_ffmpeg(options);
  if (!ffmpeg) throw RenderError(std::string(MISSING_FFMPEG_TEXT));
  return *ffmpeg;
}

}  // namespace

// Names match exactly, so "MP3" gives nothing. Only aac names its container, a bare ADTS stream;
// for the others FFmpeg picks it from the extension of the output path, which therefore has to
// suit the format.
std::optional<std::vector<std::string>> audio_codec_args(std::string_view format) {
  if (format == "mp3") return std::vector<std::string>{"-c:a", "libmp3lame", "-b:a", "256k"};
  if (format == "wav") return std::vector<std::string>{"-c:a", "pcm_s16le"};
  if (format == "flac") return std::vector<std::string>{"-c:a", "flac"};
  if (format == "opus") return std::vector<std::string>{"-c:a", "libopus", "-b:a", "160k"};
  if (format == "aac") return std::vector<std::string>{"-c:a", "aac", "-b:a", "192k", "-f", "adts"};
  return std::nullopt;
}

// The name is checked before the amount, so an unknown effect throws even at 0. The amount becomes
// a strength s from 0 to 1 that moves each parameter linearly: radio at 65 has its high-pass at
// 170 + 170 * 0.65 = 280.5 Hz.
std::string build_vocal_effect_filter(std::string_view effect, double amount) {
  static constexpr std::array<std::string_view, 6> EFFECTS = {"none", "radio", "telephone", "megaphone", "overdrive",
                                                              "robot"};
  if (std::find(EFFECTS.begin(), EFFECTS.end(), effect) == EFFECTS.end()) {
    throw RenderError("Unbekannter Stimmverzerrer: " + std::string(effect));
  }
  // Out-of-range amounts are pulled to the ends: 250 acts as 100, and -5 as 0, which gives no
  // filter.
  const double s = std::clamp(amount, 0.0, 100.0) / 100.0;
  // The formulas below start from an audible base, not a neutral one: radio at amount 1 already
  // cuts below 171.7 Hz. Only this return leaves the voice untouched.
  if (effect == "none" || s == 0.0) return "";
  if (effect == "radio") {
    return "highpass=f=" + fixed(170 + 170 * s, 1) + ",lowpass=f=" + fixed(7200 - 3200 * s, 1) +
           ",equalizer=f=1450:t=q:w=1.1:g=" + fixed(2.0 + 3.0 * s, 2) +
           ",acompressor=threshold=0.18:ratio=3:attack=8:release=90";
  }
  // More strength narrows the band from both sides, from near 320-3600 Hz down to 500-2700 Hz at
  // 100.
  if (effect == "telephone") {
    return "highpass=f=" + fixed(320 + 180 * s, 1) + ",lowpass=f=" + fixed(3600 - 900 * s, 1) +
           ",equalizer=f=1750:t=q:w=1.0:g=" + fixed(3.0 + 3.0 * s, 2) +
           ",acompressor=threshold=0.16:ratio=4:attack=5:release=75";
  }
  // The clipping threshold falls as strength rises, from near 0.95 to 0.40, so quieter passages
  // distort too.
  if (effect == "megaphone") {
    return "highpass=f=430,lowpass=f=" + fixed(5200 - 1200 * s, 1) + ",equalizer=f=1800:t=q:w=1.0:g=" +
           fixed(2.0 + 4.0 * s, 2) + ",asoftclip=type=atan:threshold=" + fixed(0.95 - 0.55 * s, 3) + ":output=0.95";
  }
  if (effect == "overdrive") {
    return "asoftclip=type=atan:threshold=" + fixed(0.96 - 0.82 * s, 3) +
           ":output=0.95:oversample=4,equalizer=f=1900:t=q:w=1.1:g=" + fixed(1.0 + 5.0 * s, 2) +
           ",acompressor=threshold=0.18:ratio=3.5:attack=4:release=85";
  }
  // Reached only by "robot", the one name without a test of its own. A name added to EFFECTS
  // without a branch above would come out as robot.
  return "acrusher=bits=" + fixed(14 - 7 * s, 1) + ":mix=" + fixed(0.20 + 0.75 * s, 3) +
         ":aa=0.25,tremolo=f=" + fixed(18 + 22 * s, 1) + ":d=" + fixed(0.15 + 0.7 * s, 3);
}

// The gain comes before the effect, so it also decides how hard the voice drives the effect's
// compressor or clipper. An empty effect chain must not add its comma, which would leave an empty
// filter in the graph. "normalize=0" keeps both inputs at their own level instead of scaling them
// down, and the limiter catches the peaks of the sum.
std::string vocal_mix_graph(double vocal_gain_db, std::string_view vocal_effect, double vocal_effect_amount) {
  std::string vocal_chain = "volume=" + gain_factor(vocal_gain_db);
  const std::string effect_chain = build_vocal_effect_filter(vocal_effect, vocal_effect_amount);
  if (!effect_chain.empty()) vocal_chain += "," + effect_chain;
  return "[0:a]volume=1.0[backing];[1:a]" + vocal_chain +
         "[vocal];[backing][vocal]amix=inputs=2:duration=longest:dropout_transition=2:normalize=0," +
         std::string(LIMITER) + "[mix]";
}

std::string noise_reduction_filter(std::string_view level) {
  struct Profile {
    std::string_view level;
    int nr, nf, gs;
  };
  static constexpr std::array<Profile, 3> PROFILES = {
      Profile{"light", 6, -54, 12}, Profile{"balanced", 11, -50, 16}, Profile{"strong", 18, -46, 20}};
  for (const Profile& profile : PROFILES) {
    if (profile.level == level) {
      return "afftdn=nr=" + std::to_string(profile.nr) + ":nf=" + std::to_string(profile.nf) +
             ":tn=1:tr=0:gs=" + std::to_string(profile.gs);
    }
  }
  throw RenderError("Unbekannte Rauschminderungsstufe: " + std::string(level));
}

// Each active stage ends in a comma and the limiter closes the chain, so the result is valid with
// no stage at all. A gain of -12 dB alone gives "volume=-12.00dB,alimiter=limit=0.97".
std::string song_mix_chain(const MixSettings& settings) {
  std::string chain;
  auto add = [&chain](const std::string& filter) { chain += filter + ","; };
  if (settings.volume_db != 0) add("volume=" + fixed(settings.volume_db, 2) + "dB");
  if (settings.bass_db != 0) add("bass=g=" + fixed(settings.bass_db, 2) + ":f=120");
  if (settings.treble_db != 0) add("treble=g=" + fixed(settings.treble_db, 2) + ":f=8000");
  // Reverb is a single echo after 60 ms whose decay is the setting times 0.32: 0.5 gives 0.160.
  if (settings.reverb > 0) add("aecho=0.8:0.88:60:" + fixed(settings.reverb * 0.32, 3));
  return chain + std::string(LIMITER);
}

// adelay takes whole milliseconds, one value per channel separated by "|"; a channel without a
// value would not be delayed. 12.3456 s is cut to 12345, and a negative position or NaN fails the
// comparison and becomes 0. "duration=first" ties the length to the song, so the song has to stay
// input 0.
std::string insert_effect_graph(double position_seconds, double gain_db) {
  const double millis = std::trunc(position_seconds * 1000.0);
  const long long delay = millis > 0 ? static_cast<long long>(millis) : 0;
  const std::string d = std::to_string(delay);
  return "[1:a]adelay=" + d + "|" + d + ",volume=" + gain_factor(gain_db) +
         "[fx];[0:a][fx]amix=inputs=2:duration=first:dropout_transition=0:normalize=0," + std::string(LIMITER) +
         "[out]";
}

// The graph is built before the format is checked, so an unknown effect is reported ahead of an
// unsupported format; a test holds this order.
void mix_voice_with_backing(const fs::path& backing, const fs::path& vocal, const fs::path& output,
                            std::string_view format, double vocal_gain_db, std::string_view vocal_effect,
                            double vocal_effect_amount, const RenderOptions& options) {
  const auto ffmpeg = find_ffmpeg(options);
  if (!ffmpeg) throw RenderError(std::string(MISSING_FFMPEG_VOCAL_MIX_TEXT));
  const std::string graph = vocal_mix_graph(vocal_gain_db, vocal_effect, vocal_effect_amount);
  const auto codec = audio_codec_args(format);
  if (!codec) throw RenderError("Nicht unterstütztes Mischformat: " + std::string(format));
  auto command = command_head();
  command.insert(command.end(),
                 {"-i", backing.string(), "-i", vocal.string(), "-filter_complex", graph, "-map", "[mix]", "-vn"});
  append_tail(command, *codec, output);
  run_ffmpeg(*ffmpeg, command, "Gesang und Instrumental konnten nicht gemischt werden",
             options.time_limit.value_or(VOCAL_MIX_TIME_LIMIT), VOCAL_MIX_ERROR_TAIL);
}

void process_music_noise_reduction(const fs::path& source, const fs::path& output, std::string_view format,
                                   std::string_view level, const RenderOptions& options) {
  const fs::path ffmpeg = ffmpeg_or_fail(options);
  const std::string filter = noise_reduction_filter(level);
  const auto codec = codec_or_fail(format);
  auto command = command_head();
  command.insert(command.end(), {"-i", source.string(), "-af", filter});
  append_tail(command, codec, output);
  render(ffmpeg, command, "Hintergrundrauschen konnte nicht reduziert werden", options);
}

void process_song_mix(const fs::path& source, const fs::path& output, std::string_view format,
                      const MixSettings& settings, const RenderOptions& options) {
  const fs::path ffmpeg = ffmpeg_or_fail(options);
  const auto codec = codec_or_fail(format);
  auto command = command_head();
  command.insert(command.end(), {"-i", source.string(), "-af", song_mix_chain(settings)});
  append_tail(command, codec, output);
  render(ffmpeg, command, "Song konnte nicht gemischt werden", options);
}

// A single loudnorm pass aims at -14 LUFS integrated with true peaks at -1 dB. loudnorm may put
// out 192 kHz, and the "-ar 48000" from append_tail() brings the rate back.
void process_song_remaster(const fs::path& source, const fs::path& output, std::string_view format,
                           const RenderOptions& options) {
  const fs::path ffmpeg = ffmpeg_or_fail(options);
  const auto codec = codec_or_fail(format);
  auto command = command_head();
  command.insert(command.end(),
                 {"-i", source.string(), "-af", "loudnorm=I=-14.0:TP=-1.0:LRA=11.0," + std::string(LIMITER)});
  append_tail(command, codec, output);
  render(ffmpeg, command, "Remaster konnte nicht erstellt werden", options);
}

// "0:a:0" takes the first audio stream only, and "-vn" drops pictures or video, such as embedded
// cover art.
void transcode_audio(const fs::path& source, const fs::path& output, std::string_view format,
                     const RenderOptions& options) {
  const fs::path ffmpeg = ffmpeg_or_fail(options);
  const auto codec = codec_or_fail(format);
  auto command = command_head();
  command.insert(command.end(), {"-i", source.string(), "-map", "0:a:0", "-vn"});
  append_tail(command, codec, output);
  render(ffmpeg, command, "Audio konnte nicht umgewandelt werden", options);
}

// The lookup comes before the format check, so without FFmpeg even an unsupported format returns
// false. "-t" stands after the input and so limits the output; a source shorter than the duration
// keeps its own length.
bool trim_audio(const fs::path& source, const fs::path& output, std::string_view format, double duration,
                const RenderOptions& options) {
  const auto ffmpeg = find_ffmpeg(options);
  if (!ffmpeg) return false;
  const auto codec = codec_or_fail(format);
  auto command = command_head();
  command.insert(command.end(), {"-i", source.string(), "-t", fixed(duration, 2)});
  append_tail(command, codec, output);
  render(*ffmpeg, command, "Soundeffekt konnte nicht gekürzt werden", options);
  return true;
}

void insert_effect_audio(const fs::path& song, const fs::path& effect, const fs::path& output,
                         std::string_view format, double position_seconds, double gain_db,
                         const RenderOptions& options) {
  const fs::path ffmpeg = ffmpeg_or_fail(options);
  const auto codec = codec_or_fail(format);
  auto command = command_head();
  command.insert(command.end(), {"-i", song.string(), "-i", effect.string(), "-filter_complex",
                                 insert_effect_graph(position_seconds, gain_db), "-map", "[out]"});
  append_tail(command, codec, output);
  render(ffmpeg, command, "Soundeffekt konnte nicht in den Song eingefügt werden", options);
}

}  // namespace studio
