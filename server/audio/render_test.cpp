/*
 * Tests the renders on two levels: filter strings are compared character by character, and real
 * renders are judged by properties measured from their output, such as codec, loudness and
 * duration. Sources are synthesised with FFmpeg's lavfi inputs inside a TempDir, so no audio files
 * are needed, but ffmpeg and ffprobe have to be on the PATH. The helpers throw when a tool is
 * absent, which fails a test instead of skipping it. Failure tests steer the lookup through
 * RenderOptions, to an empty directory or to a shell script named ffmpeg.
 */
#include "audio/render.h"

#include "proc/process.h"
#include "tests/support/temp_dir.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

std::string system_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

// Runs a tool with the test's own environment and a 60 s limit. The exit code is left to the
// caller to check; only a tool that is not found throws here.
SplitRun run_tool(const std::string& name, const std::vector<std::string>& args) {
  const auto tool = find_on_path(name, system_path());
  if (!tool) throw std::runtime_error(name + " is not installed");
  SpawnOptions options;
  options.executable = *tool;
  options.argv = {name};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = current_environment();
  return run_split(options, 60s);
}

// A fixture made by FFmpeg itself from a lavfi source, e.g. "sine=frequency=440:sample_rate=44100".
fs::path make_audio(const fs::path& file, const std::string& source, double seconds) {
  const SplitRun run = run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source,
                                           "-t", std::to_string(seconds), file.string()});
  // Stops at the fixture, so a broken source does not show up later as a failed render.
  if (run.return_code != 0) throw std::runtime_error("fixture failed: " + run.standard_error);
  return file;
}

// Fields that ffprobe does not report keep these defaults, so an unreadable output fails the
// comparisons with an empty codec and zeros.
struct StreamInfo {
  std::string codec;
  int sample_rate = 0;
  int channels = 0;
  double duration = 0;
};

// Parses "key=value" lines; "noprint_wrappers=1" drops the section headings around them. Codec,
// rate and channels come from the first audio stream, the duration from the container.
StreamInfo probe(const fs::path& file) {
  const SplitRun run = run_tool("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                            "stream=codec_name,sample_rate,channels:format=duration", "-of",
                                            "default=noprint_wrappers=1", file.string()});
  StreamInfo info;
  std::istringstream lines(run.standard_output);
  for (std::string line; std::getline(lines, line);) {
    const auto equal = line.find('=');
    if (equal == std::string::npos) continue;
    const std::string key = line.substr(0, equal);
    const std::string value = line.substr(equal + 1);
    if (key == "codec_name") info.codec = value;
    if (key == "sample_rate") info.sample_rate = std::stoi(value);
    if (key == "channels") info.channels = std::stoi(value);
    // ffprobe prints "N/A" for an unknown duration, on which std::stod would throw.
    if (key == "duration" && value != "N/A") info.duration = std::stod(value);
  }
  return info;
}

// The number after the first (or the last) `key` in FFmpeg's log of an analysis pass over `file`.
double measured(const fs::path& file, const std::string& filter, const std::string& key, bool last) {
  // "-f null -" decodes everything and writes no file; the filters report through the log. The log
  // level stays at its default because these readings are informational and "error" would hide
  // them, while "-nostats" keeps progress lines out.
  const SplitRun run = run_tool("ffmpeg", {"-hide_banner", "-nostats", "-i", file.string(), "-af", filter, "-f", "null", "-"});
  const auto at = last ? run.standard_error.rfind(key) : run.standard_error.find(key);
  if (at == std::string::npos) throw std::runtime_error("no " + key + " in: " + run.standard_error);
  // std::stod skips the blanks after the key and stops at the unit, so " -14.0 LUFS" reads as
  // -14.0.
  return std::stod(run.standard_error.substr(at + key.size()));
}

// ebur128 logs a running "I:" value while it measures and the final one in its closing summary,
// hence the last match.
double integrated_loudness(const fs::path& file) { return measured(file, "ebur128", "I:", true); }

// Catches RenderError only, so an exception of another type still fails the test by itself. The
// fixed text for "nothing thrown" makes a missing error visible in the comparison.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const RenderError& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(VocalEffectFilter, ChainsAtNoneSomeAndFullStrength) {
  struct Case {
    std::string effect;
    double amount;
    std::string chain;
  };
  // An amount of 0 yields no text, so the rows at 65 and 100 together fix base and slope of each
  // formula: the radio low-pass is 7200 - 3200 * 0.65 = 5120 and 7200 - 3200 = 4000. The robot
  // rows at 250 and -5 cover clamping at both ends.
  const std::vector<Case> cases = {
      {"radio", 0, ""},
      {"radio", 65,
       "highpass=f=280.5,lowpass=f=5120.0,equalizer=f=1450:t=q:w=1.1:g=3.95,"
       "acompressor=threshold=0.18:ratio=3:attack=8:release=90"},
      {"radio", 100,
       "highpass=f=340.0,lowpass=f=4000.0,equalizer=f=1450:t=q:w=1.1:g=5.00,"
       "acompressor=threshold=0.18:ratio=3:attack=8:release=90"},
      {"telephone", 0, ""},
      {"telephone", 65,
       "highpass=f=437.0,lowpass=f=3015.0,equalizer=f=1750:t=q:w=1.0:g=4.95,"
       "acompressor=threshold=0.16:ratio=4:attack=5:release=75"},
      {"telephone", 100,
       "highpass=f=500.0,lowpass=f=2700.0,equalizer=f=1750:t=q:w=1.0:g=6.00,"
       "acompressor=threshold=0.16:ratio=4:attack=5:release=75"},
      {"megaphone", 0, ""},
      {"megaphone", 65,
       "highpass=f=430,lowpass=f=4420.0,equalizer=f=1800:t=q:w=1.0:g=4.60,"
       "asoftclip=type=atan:threshold=0.592:output=0.95"},
      {"megaphone", 100,
       "highpass=f=430,lowpass=f=4000.0,equalizer=f=1800:t=q:w=1.0:g=6.00,"
       "asoftclip=type=atan:threshold=0.400:output=0.95"},
      {"overdrive", 0, ""},
      {"overdrive", 65,
       "asoftclip=type=atan:threshold=0.427:output=0.95:oversample=4,equalizer=f=1900:t=q:w=1.1:g=4.25,"
       "acompressor=threshold=0.18:ratio=3.5:attack=4:release=85"},
      {"overdrive", 100,
       "asoftclip=type=atan:threshold=0.140:output=0.95:oversample=4,equalizer=f=1900:t=q:w=1.1:g=6.00,"
       "acompressor=threshold=0.18:ratio=3.5:attack=4:release=85"},
      {"robot", 0, ""},
      {"robot", 65, "acrusher=bits=9.4:mix=0.688:aa=0.25,tremolo=f=32.3:d=0.605"},
      {"robot", 100, "acrusher=bits=7.0:mix=0.950:aa=0.25,tremolo=f=40.0:d=0.850"},
      {"robot", 250, "acrusher=bits=7.0:mix=0.950:aa=0.25,tremolo=f=40.0:d=0.850"},
      {"robot", -5, ""},
      {"none", 100, ""},
  };
  // The streamed effect and amount identify the failing row, as all cases share this one line.
  for (const Case& c : cases) {
    EXPECT_EQ(build_vocal_effect_filter(c.effect, c.amount), c.chain) << c.effect << " at " << c.amount;
  }
}

// "Radio" shows that names are case-sensitive; it is refused, not mapped to "radio".
TEST(VocalEffectFilter, UnknownEffectIsNamed) {
  EXPECT_EQ(error_of([] { build_vocal_effect_filter("mystery", 50); }), "Unbekannter Stimmverzerrer: mystery");
  EXPECT_EQ(error_of([] { build_vocal_effect_filter("Radio", 50); }), "Unbekannter Stimmverzerrer: Radio");
}

TEST(FilterGraphs, VocalMixAndInsertGraphs) {
  // -3 dB is 10^(-0.15) = 0.707946. With "none" the amount of 65 has no influence, and no comma
  // follows the volume stage.
  EXPECT_EQ(vocal_mix_graph(-3, "none", 65),
            "[0:a]volume=1.0[backing];[1:a]volume=0.707946[vocal];"
            "[backing][vocal]amix=inputs=2:duration=longest:dropout_transition=2:normalize=0,alimiter=limit=0.97[mix]");
  EXPECT_EQ(vocal_mix_graph(0, "robot", 65),
            "[0:a]volume=1.0[backing];[1:a]volume=1.000000,acrusher=bits=9.4:mix=0.688:aa=0.25,tremolo=f=32.3:d=0.605"
            "[vocal];[backing][vocal]amix=inputs=2:duration=longest:dropout_transition=2:normalize=0,"
            "alimiter=limit=0.97[mix]");
  // 12.3456 s tells cutting from rounding: cut it is 12345 ms, rounded it would be 12346.
  EXPECT_EQ(insert_effect_graph(12.3456, -6),
            "[1:a]adelay=12345|12345,volume=0.501187[fx];"
            "[0:a][fx]amix=inputs=2:duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.97[out]");
  // Unlike the mixing desk's chain, this graph keeps its delay and volume stages at neutral
  // values.
  EXPECT_EQ(insert_effect_graph(0, 0),
            "[1:a]adelay=0|0,volume=1.000000[fx];"
            "[0:a][fx]amix=inputs=2:duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.97[out]");
}

// The first rows switch on one stage at a time; the last uses all four and so fixes their order:
// volume, bass, treble, echo, limiter.
TEST(FilterGraphs, SongMixChainLeavesOutZeroStages) {
  struct Case {
    MixSettings settings;
    std::string chain;
  };
  const std::vector<Case> cases = {
      {{}, "alimiter=limit=0.97"},
      {{-12, 0, 0, 0}, "volume=-12.00dB,alimiter=limit=0.97"},
      {{0, 3.333, 0, 0}, "bass=g=3.33:f=120,alimiter=limit=0.97"},
      {{0, 0, -4.5, 0}, "treble=g=-4.50:f=8000,alimiter=limit=0.97"},
      {{0, 0, 0, 0.5}, "aecho=0.8:0.88:60:0.160,alimiter=limit=0.97"},
      {{6, -12, 12, 1}, "volume=6.00dB,bass=g=-12.00:f=120,treble=g=12.00:f=8000,aecho=0.8:0.88:60:0.320,alimiter=limit=0.97"},
  };
  for (const Case& c : cases) EXPECT_EQ(song_mix_chain(c.settings), c.chain);
}

TEST(FilterGraphs, NoiseReductionLevels) {
  EXPECT_EQ(noise_reduction_filter("light"), "afftdn=nr=6:nf=-54:tn=1:tr=0:gs=12");
  EXPECT_EQ(noise_reduction_filter("balanced"), "afftdn=nr=11:nf=-50:tn=1:tr=0:gs=16");
  EXPECT_EQ(noise_reduction_filter("strong"), "afftdn=nr=18:nf=-46:tn=1:tr=0:gs=20");
  // "off" is not a level that passes audio through; it is refused like any other unknown name.
  EXPECT_EQ(error_of([] { noise_reduction_filter("off"); }), "Unbekannte Rauschminderungsstufe: off");
}

// Every render re-encodes to 48 kHz stereo in the codec of the target format, from a mono 44.1 kHz
// source, and leaves the source as it was.
TEST(Renders, WriteDecodableFilesOfTheTargetCodec) {
  TempDir temp;
  const auto tone = make_audio(temp / "tone.wav", "sine=frequency=440:sample_rate=44100", 0.35);
  const auto second = make_audio(temp / "second.wav", "sine=frequency=660:sample_rate=44100", 0.35);
  // What the browser's recorder makes.
  const auto recording = make_audio(temp / "recording.webm", "sine=frequency=330:sample_rate=48000", 0.35);
  // Kept to prove at the end that the renders reading this tone did not change a byte of it.
  const std::string before = testing::read_file(tone);
  struct Case {
    std::string format;
    std::string codec;
    std::function<void(const fs::path&)> render;
  };
  // Together the rows reach each render function and all five formats. The lambdas return void
  // because ASSERT_TRUE leaves its function with a plain return; it ends only the lambda, and the
  // loop goes on to probe the file.
  const std::vector<Case> cases = {
      {"mp3", "mp3", [&](const fs::path& out) { process_song_mix(tone, out, "mp3", {-3, 2, 1, 0.4}); }},
      {"flac", "flac", [&](const fs::path& out) { process_song_remaster(tone, out, "flac"); }},
      {"opus", "opus", [&](const fs::path& out) { process_music_noise_reduction(tone, out, "opus", "strong"); }},
      {"aac", "aac", [&](const fs::path& out) { ASSERT_TRUE(trim_audio(tone, out, "aac", 0.2)); }},
      {"wav", "pcm_s16le", [&](const fs::path& out) { insert_effect_audio(tone, second, out, "wav", 0.1, -6); }},
      {"wav", "pcm_s16le",
       [&](const fs::path& out) { mix_voice_with_backing(tone, second, out, "wav", -3, "radio", 65); }},
      {"wav", "pcm_s16le", [&](const fs::path& out) { transcode_audio(recording, out, "wav"); }},
      {"opus", "opus", [&](const fs::path& out) { transcode_audio(tone, out, "opus"); }},
  };
  int index = 0;
  for (const Case& c : cases) {
    // The index keeps outputs apart where a format occurs more than once, as "-y" would silently
    // overwrite. The extension matters too, since FFmpeg derives the container from it.
    const auto out = temp / ("out" + std::to_string(index++) + "." + c.format);
    c.render(out);
    const StreamInfo info = probe(out);
    EXPECT_EQ(info.codec, c.codec) << out;
    // The tones are mono at 44.1 kHz, so 48000 and two channels can only come from the conversion
    // in the render.
    EXPECT_EQ(info.sample_rate, 48000) << out;
    EXPECT_EQ(info.channels, 2) << out;
  }
  EXPECT_EQ(testing::read_file(tone), before);
}

TEST(Renders, RemasterMovesLoudnessTowardsTheTarget) {
  TempDir temp;
  const auto quiet = make_audio(temp / "quiet.wav", "sine=frequency=440:sample_rate=48000,volume=0.03", 5);
  const double before = integrated_loudness(quiet);
  process_song_remaster(quiet, temp / "loud.wav", "wav");
  const double after = integrated_loudness(temp / "loud.wav");
  // Makes sure the fixture starts far below the target. With the check after it, the render must
  // have raised the level by at least 14.5 LU, so an unchanged copy cannot pass.
  EXPECT_LT(before, -30);
  // The tolerance allows for a single loudnorm pass, which adjusts as it goes and does not measure
  // the whole file first.
  EXPECT_NEAR(after, -14.0, 1.5);
}

// The song is pure silence, so the effect is the only sound and the first "silence_end" marks its
// start. The length check shows that mixing in the 0.3 s effect left the song at 3 s.
TEST(Renders, InsertedEffectStartsAtItsPosition) {
  TempDir temp;
  const auto silence = make_audio(temp / "silence.wav", "anullsrc=channel_layout=stereo:sample_rate=48000", 3);
  const auto effect = make_audio(temp / "effect.wav", "sine=frequency=1000:sample_rate=48000", 0.3);
  insert_effect_audio(silence, effect, temp / "out.wav", "wav", 1.0, 0);
  EXPECT_NEAR(measured(temp / "out.wav", "silencedetect=n=-50dB:d=0.05", "silence_end:", false), 1.0, 0.02);
  EXPECT_NEAR(probe(temp / "out.wav").duration, 3.0, 0.05);
}

TEST(Renders, VocalMixLastsAsLongAsTheLongerInput) {
  TempDir temp;
  const auto backing = make_audio(temp / "backing.wav", "sine=frequency=220:sample_rate=48000", 0.35);
  const auto vocal = make_audio(temp / "vocal.wav", "sine=frequency=880:sample_rate=48000", 0.9);
  mix_voice_with_backing(backing, vocal, temp / "mix.wav", "wav");
  EXPECT_NEAR(probe(temp / "mix.wav").duration, 0.9, 0.03);
  // The same files with their roles swapped: the longer input decides the length whether it is
  // vocal or backing.
  mix_voice_with_backing(vocal, backing, temp / "mix2.wav", "wav");
  EXPECT_NEAR(probe(temp / "mix2.wav").duration, 0.9, 0.03);
}

TEST(RenderFailures, MissingFfmpegAndUnsupportedFormats) {
  TempDir temp;
  fs::create_directories(temp / "empty");
  // The search path names an existing but empty directory, so the lookup fails even on a machine
  // with FFmpeg installed.
  const RenderOptions without{.search_path = (temp / "empty").string(), .time_limit = std::nullopt};
  // This file is never created. The expected errors come before any input is opened, so its
  // absence does not affect them.
  const auto in = temp / "in.wav";
  const auto out = temp / "out.wav";
  const std::string repair = "FFmpeg ist nicht installiert. Bitte die ZivurErored-Reparatur ausführen.";
  EXPECT_EQ(error_of([&] { process_song_remaster(in, out, "wav", without); }), repair);
  EXPECT_EQ(error_of([&] { process_song_mix(in, out, "wav", {}, without); }), repair);
  EXPECT_EQ(error_of([&] { process_music_noise_reduction(in, out, "wav", "light", without); }), repair);
  EXPECT_EQ(error_of([&] { insert_effect_audio(in, in, out, "wav", 1, 0, without); }), repair);
  EXPECT_EQ(error_of([&] { transcode_audio(in, out, "wav", without); }), repair);
  EXPECT_EQ(error_of([&] { mix_voice_with_backing(in, in, out, "wav", 0, "none", 0, without); }),
            "FFmpeg ist nicht installiert. Bitte ZivurErored über die Reparaturfunktion aktualisieren.");
  // Trimming is the one render that answers a missing FFmpeg with false, not an exception.
  EXPECT_FALSE(trim_audio(in, out, "wav", 1, without));

  // From here the default options apply and FFmpeg has to be installed, because the lookup runs
  // before the format check.
  EXPECT_EQ(error_of([&] { mix_voice_with_backing(in, in, out, "xyz"); }), "Nicht unterstütztes Mischformat: xyz");
  // Effect and format are both wrong; the effect is named because the graph is built first.
  EXPECT_EQ(error_of([&] { mix_voice_with_backing(in, in, out, "xyz", 0, "mystery", 50); }),
            "Unbekannter Stimmverzerrer: mystery");
  EXPECT_EQ(error_of([&] { process_music_noise_reduction(in, out, "xyz", "light"); }),
            "Nicht unterstütztes Audioformat: xyz");
  EXPECT_FALSE(fs::exists(out));
}

TEST(RenderFailures, BrokenInputGivesTheActionAndFfmpegsMessage) {
  TempDir temp;
  testing::write_file(temp / "broken.wav", "this is no audio at all");
  const std::string error = error_of([&] { process_song_remaster(temp / "broken.wav", temp / "out.wav", "wav"); });
  // rfind() with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(error.rfind("Remaster konnte nicht erstellt werden: ", 0), 0u) << error;
  // Asks for more than five characters after the prefix without fixing FFmpeg's wording, which
  // differs between versions.
  EXPECT_GT(error.size(), std::string("Remaster konnte nicht erstellt werden: ").size() + 5);
  EXPECT_EQ(error.find("Unbekannter FFmpeg-Fehler"), std::string::npos);
  // An empty file left behind by FFmpeg is accepted; one with content is not.
  EXPECT_FALSE(fs::exists(temp / "out.wav") && fs::file_size(temp / "out.wav") > 0);
}

// A program named ffmpeg that stays silent and exits 0 without writing the output still fails
// the render, with the generic text; one that hangs is killed with its whole group at the limit.
TEST(RenderFailures, EmptyOutputAndTimeLimit) {
  TempDir temp;
  fs::create_directories(temp / "bin");
  const auto stand_in = temp / "bin" / "ffmpeg";
  const auto marker = temp / "grandchild.pid";
  // With HANG set, the script starts a sleep in the background, records its process id and waits,
  // so both script and grandchild outlive the limit. Without it the script exits 0 at once and
  // writes nothing.
  testing::write_file(stand_in, "#!/bin/sh\nif [ -n \"$HANG\" ]; then sleep 30 & echo $! > '" + marker.string() +
                                    "'; wait; fi\nexit 0\n");
  fs::permissions(stand_in, fs::perms::owner_all);
  // The script's directory comes first, ahead of the system directories that may hold a real
  // ffmpeg.
  const RenderOptions stand_in_only{.search_path = (temp / "bin").string() + ":/usr/bin:/bin",
                                    .time_limit = std::chrono::milliseconds(400)};
  // HANG is not set yet: the script succeeds silently, so the missing output alone makes the
  // render fail. With both streams empty, the generic text is used.
  EXPECT_EQ(error_of([&] { process_song_mix(temp / "in.wav", temp / "out.wav", "wav", {}, stand_in_only); }),
            "Song konnte nicht gemischt werden: Unbekannter FFmpeg-Fehler");

  ::setenv("HANG", "1", 1);
  // The render passes on the environment as it is at the call, so the script sees HANG. Finishing
  // within 5 s shows that the 30 s sleep was not waited for.
  const auto started = std::chrono::steady_clock::now();
  const std::string error =
      error_of([&] { process_song_remaster(temp / "in.wav", temp / "out.wav", "wav", stand_in_only); });
  ::unsetenv("HANG");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The 400 ms limit appears as 0 because the message counts whole seconds.
  EXPECT_EQ(error, "Remaster konnte nicht erstellt werden: FFmpeg wurde nach dem Zeitlimit von 0 Sekunden abgebrochen.");
  // The marker holds the id of the background sleep, a child of the script and not of this test,
  // so killing the script alone would leave it running.
  const pid_t grandchild = std::stoi(testing::read_file(marker));
  bool gone = false;
  // The grandchild may disappear slightly after the render returns, so it is polled for up to 100
  // * 20 ms = 2 s.
  for (int i = 0; i < 100 && !gone; ++i) {
    // Signal 0 only asks whether the process exists. One that was killed but not yet reaped still
    // answers, and the empty command line counts it as gone.
    gone = ::kill(grandchild, 0) != 0 || process_command_line(grandchild).empty();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace studio
