/*
 * Runs Demucs as a child process for two features that share one command builder, one private work
 * folder type and one rule for finding the finished tracks. The effect path splits a song in two,
 * then mixes the processed voice back over the instrumental; the export path splits it in four and
 * answers with a ZIP. Both check their preconditions before making the folder, then test for a
 * timeout, the exit code and the expected files before using any result. The effect path reports
 * its own failures as VocalEffectError, the export path as API errors with a status.
 */
#include "stems/separation.h"

#include "audio/render.h"
#include "auth/ownership.h"
#include "components/component_status.h"
#include "core/api_error.h"
#include "core/db.h"
#include "core/text.h"
#include "http/file_answer.h"
#include "library/library.h"
#include "library/stored_file.h"
#include "proc/process.h"
#include "stems/zip_archive.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace studio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view VOCAL_FX_LABEL_FOR_ERRORS = "KI-Vocal-FX";
constexpr std::string_view VOCAL_FX_WORKER = "install_vocal_fx_worker.sh";
constexpr std::string_view NOT_READY_PREFIX = "Die KI-Vocal-FX-Verarbeitung ist nicht bereit. Status: ";
constexpr std::string_view NOT_READY_SUFFIX =
    " Prüfe das Installationsprotokoll und starte ZivurErored über den Windows-Launcher erneut.";
constexpr std::string_view SEPARATION_TIMED_OUT_TEXT =
    "Die KI-Gesangstrennung hat nach 30 Minuten kein Ergebnis geliefert und wurde sicher beendet.";
constexpr std::string_view START_FAILED_PREFIX = "Demucs konnte nicht gestartet werden: ";
constexpr std::string_view ISOLATION_FAILED_PREFIX = "Die KI-Gesangsspur konnte nicht isoliert werden: ";
constexpr std::string_view TWO_STEMS_MISSING_TEXT =
    "Demucs hat die erwarteten Vocal- und Instrumentalspuren nicht geliefert.";

constexpr std::string_view STEMS_FROM_EFFECT_TEXT = "Stems können nur aus vollständigen Songs erzeugt werden.";
constexpr std::string_view STEMS_AUDIO_MISSING_TEXT = "Audiodatei fehlt oder ist ungültig.";
constexpr std::string_view SEPARATION_NOT_INSTALLED_TEXT =
    "KI-Audiotrennung ist nicht eingerichtet. Bitte Vocal-FX-Komponente installieren.";
constexpr std::string_view STEMS_TIMED_OUT_TEXT = "Stems-Erzeugung nach 30 Minuten abgebrochen.";
constexpr std::string_view STEMS_FAILED_PREFIX = "Stems konnten nicht erzeugt werden: ";
constexpr std::string_view STEMS_INCOMPLETE_TEXT = "Demucs lieferte nicht alle vier Spuren.";

constexpr std::size_t VOCAL_OUTPUT_LINES = 18;
// Of the 18 lines kept from a run, only the last 8 are quoted in the error text, and that text is
// then cut to 900 code points.
constexpr std::size_t VOCAL_ERROR_LINES = 8;
constexpr std::size_t VOCAL_ERROR_CHARS = 900;
constexpr std::size_t STEMS_ERROR_CHARS = 800;
// Far more than any error text quotes; bounds what a chatty or endless output can cost.
constexpr std::size_t KEPT_OUTPUT_BYTES = 64 * 1024;

// These are both the file names expected from a run without "--two-stems" and the names inside the
// ZIP, in archive order.
constexpr std::array<std::string_view, 4> FOUR_STEMS = {"vocals.wav", "drums.wav", "bass.wav", "other.wav"};

// The last `count` code points of `text`.
std::string last_code_points(std::string_view text, std::size_t count) {
  // Counting code points rather than bytes keeps the cut from splitting a UTF-8 sequence. With
  // 1000 points and a count of 900, the result starts at index 100.
  const std::u32string points = to_code_points(text);
  if (points.size() <= count) return to_utf8(points);
  return to_utf8(std::u32string_view(points).substr(points.size() - count));
}

bool is_file(const fs::path& path) {
  // The overload with an error code does not throw on a file system error, so a missing or
  // unreachable path simply counts as "no file".
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// A private folder (mode 0700, unpredictable name) that is removed with everything in it when the
// object goes, on success and on every failure alike. One left behind by a server that died is
// removed at the next start, which is why it lies in the server's own scratch folder (unless a
// test names another parent) and not in the temporary folder that everyone shares.
class WorkFolder {
 public:
  WorkFolder(const Config& config, const fs::path& parent, const std::string& prefix) {
    const fs::path folder = parent.empty() ? config.work_dir : parent;
    // mkdtemp creates only the last folder of its path, so the parents must exist first.
    fs::create_directories(folder);
    // mkdtemp needs the six X at the very end and overwrites them in place, which is why path_ is
    // taken from the pattern only after the call.
    std::string pattern = (folder / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "Arbeitsordner " + pattern);
    }
    path_ = pattern;
  }
  ~WorkFolder() {
    // A destructor must not throw, so a failed removal is ignored.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would be a second owner, and whichever went first would delete the folder under the
  // other.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The last bytes of an output stream.
class ByteTail {
 public:
  void append(std::string_view piece) {
    text_.append(piece);
    // Trimming waits until the text passes 128 KiB and then cuts it to the last 64 KiB, so the
    // bytes are not moved again for each small piece. The cut may fall inside a UTF-8 sequence;
    // readers decode the text before quoting it.
    if (text_.size() > 2 * KEPT_OUTPUT_BYTES) text_.erase(0, text_.size() - KEPT_OUTPUT_BYTES);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The separation command: the component's interpreter runs the project's runner with Demucs's own
// arguments, every path absolute.
SpawnOptions separation_command(const Config& config, const fs::path& out_dir, const fs::path& input,
                                bool two_stems) {
  SpawnOptions spawn;
  spawn.executable = config.vocal_fx_python;
  spawn.argv = {config.vocal_fx_python.string(), fs::absolute(demucs_runner_path(config)).string(), "--name",
                "htdemucs"};
  if (two_stems) {
    // With this option the run yields vocals.wav and no_vocals.wav; without it, the four files of
    // FOUR_STEMS.
    spawn.argv.insert(spawn.argv.end(), {"--two-stems", "vocals"});
  }
  // The child starts in config.root, so a path relative to the server's current folder would point
  // elsewhere if it were not made absolute here.
  spawn.argv.insert(spawn.argv.end(),
                    {"--device", "cpu", "--float32", "--out", fs::absolute(out_dir).string(), fs::absolute(input).string()});
  spawn.working_dir = config.root;
  spawn.env = separation_environment(current_environment());
  // Demucs and the FFmpeg it starts end with the server; their work folder goes at the next start.
  spawn.ends_with_parent = true;
  return spawn;
}

// Where Demucs puts the stems of `input` below `out_dir`.
fs::path stems_folder(const fs::path& out_dir, const fs::path& input) {
  // Only the last extension goes: "/music/take.v2.wav" is looked for under "htdemucs/take.v2".
  return out_dir / "htdemucs" / input.filename().stem();
}

void copy_keeping_times(const fs::path& input, const fs::path& output) {
  try {
    fs::copy_file(input, output, fs::copy_options::overwrite_existing);
  } catch (const fs::filesystem_error& error) {
    throw VocalEffectError(error.what());
  }
  struct stat info {};
  // Keeping the times is best effort: if they cannot be read or set, the copy still counts as a
  // success. utimensat expects the access time first, then the modification time.
  if (::stat(input.c_str(), &info) == 0) {
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    ::utimensat(AT_FDCWD, output.c_str(), times, 0);
  }
}

std::string not_ready_text(const Config& config) {
  const ComponentState state = component_install_state(config.vocal_fx_status_file, config.vocal_fx_install_lock,
                                                       false, VOCAL_FX_WORKER, VOCAL_FX_LABEL_FOR_ERRORS);
  return std::string(NOT_READY_PREFIX) + (state.error.empty() ? state.message : state.error) +
         std::string(NOT_READY_SUFFIX);
}

std::string isolation_failure_text(const std::vector<std::string>& kept, int return_code) {
  std::string joined;
  // With 18 lines kept, joining starts at index 10. The size test also keeps the unsigned
  // subtraction from wrapping when there are fewer than 8.
  const std::size_t first = kept.size() > VOCAL_ERROR_LINES ? kept.size() - VOCAL_ERROR_LINES : 0;
  for (std::size_t i = first; i < kept.size(); ++i) {
    if (!joined.empty()) joined += '\n';
    joined += kept[i];
  }
  if (joined.empty()) joined = "Demucs wurde mit Exitcode " + std::to_string(return_code) + " beendet.";
  return std::string(ISOLATION_FAILED_PREFIX) + last_code_points(joined, VOCAL_ERROR_CHARS);
}

std::string stems_failure_reason(const ByteTail& standard_error, const ByteTail& standard_output) {
  // Standard error is preferred, then standard output. The fixed text serves a run that printed
  // nothing, including one that exited with 0 but left stems out.
  std::string reason = trim(to_utf8(to_code_points(standard_error.text())));
  if (reason.empty()) reason = trim(to_utf8(to_code_points(standard_output.text())));
  if (reason.empty()) return std::string(STEMS_INCOMPLETE_TEXT);
  return last_code_points(reason, STEMS_ERROR_CHARS);
}

Response export_song_stems(const Config& config, const SeparationOptions& options, const Request& request) {
  std::optional<Row> song;
  {
    // The inner block closes the database before the separation, which may take up to 30 minutes
    // by default.
    Db db = Db::read(config.db_path, request.context);
    song = find_owned_row(db, OwnedTable::songs, request.path_param("song_id"), "id, title, file_name, kind");
  }
  if (!song) throw not_found(std::string(SONG_NOT_FOUND_TEXT));
  if (song->text("kind") == "sound_effect") throw bad_request(std::string(STEMS_FROM_EFFECT_TEXT));
  const std::optional<fs::path> audio = stored_file_in(config.music_dir, song->text("file_name"));
  if (!audio) throw not_found(std::string(STEMS_AUDIO_MISSING_TEXT));
  std::error_code ignored;
  if (!fs::exists(config.vocal_fx_python, ignored)) throw conflict(std::string(SEPARATION_NOT_INSTALLED_TEXT));

  // Declared outside the try block so the folder lasts until the function returns, but filled
  // inside it so that a failure to create it becomes a bad gateway answer too.
  std::optional<WorkFolder> work;
  Response response;
  try {
    work.emplace(config, options.work_parent, std::string(STEMS_WORK_FOLDER_PREFIX));
    const fs::path separated = work->path() / "separated";
    fs::create_directory(separated);
    ByteTail standard_output;
    ByteTail standard_error;
    const StreamedRun run = run_streamed(separation_command(config, separated, *audio, false), options.time_limit,
                                         false, [&](OutputStream stream, std::string_view piece) {
                                           (stream == OutputStream::standard_error ? standard_error : standard_output)
                                               .append(piece);
                                         });
    if (run.timed_out) throw gateway_timeout(std::string(STEMS_TIMED_OUT_TEXT));
    const fs::path stems = stems_folder(separated, *audio);
    std::vector<ZipMember> members;
    for (const std::string_view name : FOUR_STEMS) members.push_back({std::string(name), stems / name});
    // An exit code of 0 is not enough: each of the four files must exist before the archive is
    // written.
    const bool complete = std::all_of(members.begin(), members.end(), [](const ZipMember& m) { return is_file(m.source); });
    if (run.return_code != 0 || !complete) {
      throw bad_gateway(std::string(STEMS_FAILED_PREFIX) + stems_failure_reason(standard_error, standard_output));
    }
    const fs::path archive = work->path() / "stems.zip";
    write_deflate_zip(archive, members);
    // The answer reads from the open file, so the work folder can go as soon as this returns: its
    // space is given back when the download ends, and no folder stays behind if it breaks off.
    response = file_answer(archive);
  } catch (const ApiError&) {
    // The timeout and failure errors thrown above keep their own status and text. The handler
    // below is for the rest, such as an archive that could not be written.
    throw;
  } catch (const std::exception& error) {
    throw bad_gateway(std::string(STEMS_FAILED_PREFIX) + error.what());
  }
  response.content_type = "application/zip";
  response.headers.set("Content-Disposition", attachment_disposition(safe_stems_title(song->text("title")) + "-Stems.zip"));
  return response;
}

}  // namespace

std::vector<std::string> separation_environment(const std::vector<std::string>& base) {
  static constexpr std::array<std::string_view, 3> added = {"OMP_NUM_THREADS=4", "MKL_NUM_THREADS=4",
                                                            "TORCHDYNAMO_DISABLE=1"};
  std::vector<std::string> env;
  for (const std::string& entry : base) {
    const bool replaced = std::any_of(added.begin(), added.end(), [&entry](std::string_view setting) {
      // The name is compared with its "=", so "OMP_NUM_THREADS=8" is dropped while a longer name
      // that merely starts the same way stays. Dropping old entries first leaves one value for
      // each added name.
      const std::string_view name = setting.substr(0, setting.find('=') + 1);
      return entry.starts_with(name);
    });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), added.begin(), added.end());
  return env;
}

void OutputTail::feed(std::string_view piece) {
  std::size_t start = 0;
  while (start < piece.size()) {
    const std::size_t end = piece.find('\n', start);
    if (end == std::string_view::npos) {
      // The rest of a piece without a line end waits for the next call: "ab" then "c\nd" pushes
      // "abc" and leaves "d" pending.
      pending_.append(piece.substr(start));
      if (pending_.size() > 2 * KEPT_OUTPUT_BYTES) pending_.erase(0, pending_.size() - KEPT_OUTPUT_BYTES);
      return;
    }
    pending_.append(piece.substr(start, end - start));
    push(pending_);
    pending_.clear();
    start = end + 1;
  }
}

void OutputTail::push(std::string_view raw_line) {
  std::string line = trim(to_utf8(to_code_points(raw_line)));
  // Blank lines are dropped before they can push a useful line out of the limited list.
  if (line.empty()) return;
  lines_.push_back(std::move(line));
  while (lines_.size() > capacity_) lines_.pop_front();
}

std::vector<std::string> OutputTail::lines() const {
  std::vector<std::string> all(lines_.begin(), lines_.end());
  // The unfinished line is decoded into a copy and pending_ stays as it is, so feeding can go on
  // afterwards. It counts towards the capacity, so the oldest line gives way if needed.
  if (std::string last = trim(to_utf8(to_code_points(pending_))); !last.empty()) {
    all.push_back(std::move(last));
    if (all.size() > capacity_) all.erase(all.begin());
  }
  return all;
}

void apply_effect_to_generated_vocal(const Config& config, const fs::path& input, const fs::path& output,
                                     const std::string& format, const std::string& effect, double amount,
                                     const std::string& task_id, const SeparationOptions& options) {
  // Tested before readiness, so a song without an effect needs no installed component.
  if (effect == "none" || amount <= 0) {
    copy_keeping_times(input, output);
    return;
  }
  if (!vocal_fx_processor_ready(config)) throw VocalEffectError(not_ready_text(config));

  // Must outlive the mix at the end, which reads both stems from this folder.
  std::optional<WorkFolder> work;
  try {
    // Ids that share their first eight characters do not collide, because mkdtemp adds a unique
    // ending. The handler also covers failed parent folders, since filesystem_error is a
    // system_error.
    work.emplace(config, options.work_parent, std::string(VOCAL_WORK_FOLDER_PREFIX) + task_id.substr(0, 8) + "-");
  } catch (const std::system_error& error) {
    throw VocalEffectError(error.what());
  }
  const fs::path out_dir = work->path() / "stems";
  OutputTail tail(VOCAL_OUTPUT_LINES);
  StreamedRun run;
  try {
    // Both output streams feed the same tail, so the quoted lines can come from either.
    run = run_streamed(separation_command(config, out_dir, input, true), options.time_limit, true,
                       [&tail](OutputStream, std::string_view piece) { tail.feed(piece); });
  } catch (const std::system_error& error) {
    throw VocalEffectError(std::string(START_FAILED_PREFIX) + error.what());
  }
  if (run.timed_out) throw VocalEffectError(std::string(SEPARATION_TIMED_OUT_TEXT));
  if (run.return_code != 0) throw VocalEffectError(isolation_failure_text(tail.lines(), run.return_code));

  const fs::path stems = stems_folder(out_dir, input);
  const fs::path vocals = stems / "vocals.wav";
  const fs::path no_vocals = stems / "no_vocals.wav";
  if (!is_file(vocals) || !is_file(no_vocals)) throw VocalEffectError(std::string(TWO_STEMS_MISSING_TEXT));
  // The instrumental is the backing and the voice alone goes through the effect chain.
  mix_voice_with_backing(no_vocals, vocals, output, format, 0, effect, amount);
}

std::string safe_stems_title(std::string_view title) {
  std::string safe;
  bool in_run = false;
  for (const char32_t c : to_code_points(title)) {
    const bool kept = (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') ||
                      c == U'.' || c == U'_' || c == U'-';
    if (kept) {
      safe += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      // One "_" stands for a whole run of replaced characters: "AC/DC: Live" becomes "AC_DC_Live".
      safe += '_';
      in_run = true;
    }
  }
  const std::size_t first = safe.find_first_not_of("._");
  if (first == std::string::npos) return "Song";
  safe = safe.substr(first, safe.find_last_not_of("._") - first + 1);
  // Only ASCII characters were kept, so 80 bytes are 80 characters and the cut cannot split one.
  return safe.substr(0, 80);
}

void register_stem_routes(Router& router, const Config& config, const SeparationOptions& options) {
  // The handler keeps a pointer to the configuration, which must therefore outlive the router's
  // use of it. The options are copied, because the default argument is a temporary.
  const Config* c = &config;
  router.post("/api/library/{song_id}/stems",
              [c, options](Request& r) { return export_song_stems(*c, options, r); });
}

}  // namespace studio
