/*
 * Ties file names from database rows to files on disk, from the first write to the clean-up after
 * a crash. Lookups and removals go through stored_file_in(), which confines a name to its folder.
 * New music files start under a leading dot: hidden_name() adds it, PendingFile::publish() drops
 * it, and clear_music_folder() recognises leftovers by it, so the three must agree. The two
 * start-up sweeps work through error codes where they walk and remove, and count what they
 * cleared.
 */
#include "library/stored_file.h"

#include "core/clock.h"
#include "core/db.h"

#include <algorithm>
#include <system_error>

namespace studio {
namespace fs = std::filesystem;

// The slash search needs no special case: without a slash rfind() gives npos, and npos + 1 wraps
// to 0, which keeps the whole name. For "covers/" it gives 6 + 1 = 7, the full length, so nothing
// is left and the name is refused.
std::optional<fs::path> stored_file_in(const fs::path& folder, std::string_view stored_name) {
  // System calls end a path at the first NUL, so the name checked and the file opened could
  // differ.
  if (stored_name.find('\0') != std::string_view::npos) return std::nullopt;
  // Only the last component: "a/b.mp3", "../b.mp3" and "/x/b.mp3" all mean "b.mp3".
  const std::string_view last = stored_name.substr(std::min(stored_name.size(), stored_name.rfind('/') + 1));
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  std::error_code error;
  // The folder is resolved too, so that a data folder reached through a link still equals the
  // parent of its resolved files below.
  const fs::path real_folder = fs::canonical(folder, error);
  if (error) return std::nullopt;
  const fs::path candidate = real_folder / fs::path(last);
  const fs::path real_file = fs::canonical(candidate, error);
  if (error || real_file.parent_path() != real_folder) return std::nullopt;
  // A link inside the folder that points at another entry of the folder still names a file of
  // the folder; anything leading elsewhere was refused above.
  return candidate;
}

bool remove_stored_file(const fs::path& folder, std::string_view stored_name) {
  const auto file = stored_file_in(folder, stored_name);
  if (!file) return false;
  std::error_code error;
  // stored_file_in() returns the entry and not its target, so for a link this removes the link
  // itself.
  return fs::remove(*file, error);
}

namespace {

bool plain_filename_char(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != ';' && c != '%';
}

// RFC 5987 attr-char: the characters an extended parameter value carries unencoded.
bool attr_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string attachment_disposition(std::string_view name) {
  // An empty name is sent to the encoded form as well, since all_of() alone would accept it.
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return plain_filename_char(static_cast<unsigned char>(c));
  });
  if (plain) return "attachment; filename=\"" + std::string(name) + "\"";
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string value = "attachment; filename*=utf-8''";
  for (const char ch : name) {
    // char may be signed: a byte such as 0xC3 would be negative and give a negative index into
    // HEX. As unsigned, it splits into 12 and 3 and becomes "%C3", so "ü" is written as "%C3%BC".
    const auto c = static_cast<unsigned char>(ch);
    if (attr_char(c)) {
      value += ch;
    } else {
      value += '%';
      value += HEX[c >> 4];
      value += HEX[c & 0x0f];
    }
  }
  return value;
}

namespace {

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Removes the entries of `folder` (not below it) whose name `leftover` accepts; links are removed
// as links, folders are left alone.
std::size_t remove_leftovers(const fs::path& folder, bool (*leftover)(const std::string&)) {
  std::size_t removed = 0;
  std::error_code error;
  // A missing or unreadable folder sets the error at once, so the loop does not run and the count
  // stays 0.
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    std::error_code status_error;
    if (!leftover(name) || fs::is_directory(entry->symlink_status(status_error))) continue;
    std::error_code remove_error;
    if (fs::remove(entry->path(), remove_error)) ++removed;
  }
  return removed;
}

// The sizes demand a real name around the suffix: a dot, at least one character and the 7 of
// ".upload" make 9.
bool interrupted_upload(const std::string& name) { return name.size() > 8 && name[0] == '.' && ends_with(name, ".upload"); }
bool interrupted_download(const std::string& name) { return name.size() > 5 && ends_with(name, ".part"); }
constexpr std::string_view ENGINE_INPUT_SUFFIX = ".engine-input.wav";

// True when a song row names `file_name`.
bool named_by_a_song(const Config& config, const std::string& file_name) {
  // The start-up sweep acts for no profile, so the query has no owner condition and a song of any
  // profile counts.
  Db db = Db::read(config.db_path, RequestContext{});
  return db.query_one("SELECT 1 FROM songs WHERE file_name = ?", {file_name}).has_value();
}

// The music folder: unfinished downloads and hidden working files go, except a finished file
// whose row was committed just before the crash, which gets its final name.
std::size_t clear_music_folder(const Config& config) {
  std::size_t cleared = 0;
  std::error_code error;
  for (fs::directory_iterator entry(config.music_dir, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    std::error_code status_error;
    const fs::file_status status = entry->symlink_status(status_error);
    if (status_error || fs::is_directory(status) || (name[0] != '.' && !interrupted_download(name))) continue;
    std::error_code done;
    const std::string final_name = name.substr(1);
    // With ".ab.mp3" on disk, a row naming "ab.mp3" and no such entry yet, the file is renamed;
    // otherwise it is removed. symlink_status() makes even a dangling link count as present, so it
    // is not replaced. The database is asked last, only for files that passed the cheaper tests.
    if (name[0] == '.' && fs::is_regular_file(status) && !fs::exists(fs::symlink_status(config.music_dir / final_name)) &&
        named_by_a_song(config, final_name)) {
      fs::rename(entry->path(), config.music_dir / final_name, done);
    } else {
      fs::remove(entry->path(), done);
    }
    if (!done) ++cleared;
  }
  return cleared;
}

}  // namespace

// The members are initialised in the order of their declaration, so final_name is moved from only
// after both paths have used it.
PendingFile::PendingFile(const fs::path& folder, std::string final_name)
    : pending_(folder / hidden_name(final_name)), final_(folder / final_name), final_name_(std::move(final_name)) {}

// Uses the error code form because a destructor must not throw; a file that was never written is
// no error.
PendingFile::~PendingFile() {
  if (published_) return;
  std::error_code ignored;
  fs::remove(pending_, ignored);
}

void PendingFile::publish() {
  fs::rename(pending_, final_);
  published_ = true;
}

std::string hidden_name(std::string_view name) { return "." + std::string(name); }

std::size_t remove_interrupted_writes(const Config& config) {
  return remove_leftovers(config.voice_dir, interrupted_upload) + remove_leftovers(config.take_dir, interrupted_upload) +
         clear_music_folder(config);
}

std::size_t remove_abandoned_work(const Config& config) {
  std::error_code error;
  // Looks at the entry itself, so a linked scratch folder is no directory here and ends the sweep,
  // as a missing one does.
  if (!fs::is_directory(fs::symlink_status(config.work_dir, error))) return 0;
  std::size_t removed = 0;
  for (fs::directory_iterator entry(config.work_dir, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    std::error_code status_error;
    const fs::file_status status = entry->symlink_status(status_error);
    if (status_error) continue;
    // Name and type must both fit: a plain file with a work folder's prefix stays, and so does a
    // folder ending in the WAV suffix.
    const bool work_folder = fs::is_directory(status) && (name.starts_with(STEMS_WORK_FOLDER_PREFIX) ||
                                                          name.starts_with(VOCAL_WORK_FOLDER_PREFIX));
    const bool effect_wav = fs::is_regular_file(status) && name.size() > SOUND_EFFECT_WAV_SUFFIX.size() &&
                            ends_with(name, SOUND_EFFECT_WAV_SUFFIX);
    if (!work_folder && !effect_wav) continue;
    // remove_all() removes links as links and never descends through them.
    std::error_code remove_error;
    // On failure remove_all() returns the largest possible number, which is above 0 too, hence the
    // second test. A folder with three files returns 4 but counts as one entry.
    if (fs::remove_all(entry->path(), remove_error) > 0 && !remove_error) ++removed;
  }
  return removed;
}

// The leading dot lets clear_music_folder() sweep a copy that a crash left behind.
std::string engine_input_copy_name() { return "." + random_hex(16) + std::string(ENGINE_INPUT_SUFFIX); }

}  // namespace studio
