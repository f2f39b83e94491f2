#pragma once
// Files named by database rows (song audio, album covers, voices, takes, generation sources). A
// row's file name is never trusted as a path: only its last component counts, and the file must
// resolve to an entry directly inside the folder it belongs to. Anything else counts as missing,
// so a database copied in from elsewhere can never make the server read or remove a file outside
// its data folders.

#include "core/config.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace studio {

// The path of the file `stored_name` inside `folder`, or nothing when the name has no usable last
// component ("", ".", ".."), when the folder or file does not exist, or when the file resolves
// (through a symbolic link) to anywhere but directly inside the resolved folder.
std::optional<std::filesystem::path> stored_file_in(const std::filesystem::path& folder, std::string_view stored_name);

// Removes the file `stored_name` inside `folder` if stored_file_in() accepts it. A missing or
// refused file is no error. Returns true when a file was removed.
bool remove_stored_file(const std::filesystem::path& folder, std::string_view stored_name);

// The value of a Content-Disposition header that offers `name` as a download. A name of plain,
// harmless ASCII is sent as `attachment; filename="<name>"`; any other name (quotes, ";", "\",
// "%", control characters, non-ASCII) as `attachment; filename*=utf-8''<percent-encoded name>`.
// The value never holds a control character, whatever the name.
std::string attachment_disposition(std::string_view name);

// The hidden name of a WAV copy of a recording that exists only while the engine receives it
// (".<random>.engine-input.wav", in the music folder).
std::string engine_input_copy_name();

// A new file of the music folder. It is written under a hidden name (".<final name>") and gets
// its final name only once the database row that names it is committed, so that a crash never
// leaves a file that no row names: the start-up sweep removes a hidden file, or puts it in place
// when its row was committed before the crash. Unless published, the file is removed at the end
// of the object's life.
class PendingFile {
 public:
  PendingFile(const std::filesystem::path& folder, std::string final_name);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Where to write; a hidden name in the folder.
  const std::filesystem::path& path() const { return pending_; }
  const std::string& final_name() const { return final_name_; }
  // Renames the file to its final name; call once its row is committed.
  void publish();

 private:
  std::filesystem::path pending_;
  std::filesystem::path final_;
  std::string final_name_;
  bool published_ = false;
};

// The hidden name of a working file in the music folder: ".<name>", cleared at the next start.
std::string hidden_name(std::string_view name);

// What runs name in the server's scratch folder (Config::work_dir): the work folders of a song's
// stems and of a generated voice (the prefix, then a random part), and the sound-effect worker's
// WAV ("<task id>.sfx.wav").
inline constexpr std::string_view STEMS_WORK_FOLDER_PREFIX = "zivurerored-stems-";
inline constexpr std::string_view VOCAL_WORK_FOLDER_PREFIX = "nuvra-vocal-";
inline constexpr std::string_view SOUND_EFFECT_WAV_SUFFIX = ".sfx.wav";

// Clears what writes cut short by a crash or a power loss left in the data folders: uploads still
// under their hidden temporary name (".<id>.upload" in the voice and take folders), unfinished
// downloads ("<name>.part") and every hidden working file in the music folder. A hidden music file
// whose row was committed (the row names the file without the dot, and that file is missing) is
// put in place instead. Runs once at start, when the server holds its port and serves nothing
// yet, so that no request of this or another server can be writing such a file. Returns how many
// entries were removed or put in place.
std::size_t remove_interrupted_writes(const Config& config);

// Removes what runs of an earlier server left in its scratch folder when it died: the work folders
// with everything in them (a link is never followed, neither to the folder nor inside it) and the
// sound-effect worker's WAV files. Other entries stay; a scratch folder that is itself a link is
// left alone. Runs once at start, when the server holds its port and serves nothing yet, so that
// no run can be using the folder. Returns how many entries were removed.
std::size_t remove_abandoned_work(const Config& config);

}  // namespace studio
