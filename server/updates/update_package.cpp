#include "updates/update_package.h"

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "updates/update_rules.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace studio {
namespace {

constexpr std::size_t CHUNK_BYTES = 1024 * 1024;
constexpr std::int64_t LAUNCHER_MIN_BYTES = 4096;
constexpr std::string_view LAUNCHER_UPDATE = "zivurerored.exe.update";
constexpr std::string_view LAUNCHER_IN_TRANSIT = "zivurerored.exe.new";

struct ReadFree {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
using ArchiveReader = std::unique_ptr<archive, ReadFree>;

[[noreturn]] void fail(const std::string& reason) { throw UpdateFailure(reason); }

[[noreturn]] void fail_damaged(archive* handle) {
  const char* reason = archive_error_string(handle);
  fail(std::string("Das Updatepaket ist beschädigt: ") + (reason != nullptr ? reason : "unbekannter Fehler"));
}

ArchiveReader open_archive(const fs::path& file) {
  ArchiveReader handle(archive_read_new());
  if (!handle) fail("Das Updatepaket kann nicht gelesen werden: kein Speicher.");
  archive_read_support_format_zip_seekable(handle.get());
  if (archive_read_open_filename(handle.get(), file.c_str(), 1 << 16) != ARCHIVE_OK) fail_damaged(handle.get());
  return handle;
}

std::string entry_name(archive_entry* entry) {
  const char* utf8 = archive_entry_pathname_utf8(entry);
  if (utf8 != nullptr) return utf8;
  const char* raw = archive_entry_pathname(entry);
  return raw != nullptr ? raw : "";
}

bool is_folder_entry(archive_entry* entry, const std::string& name) {
  return archive_entry_filetype(entry) == AE_IFDIR || (!name.empty() && (name.back() == '/' || name.back() == '\\'));
}

// One file entry of the package, in archive order.
struct Entry {
  std::size_t index = 0;  // position among all entries of the archive, folders included
  std::string name;       // as stored
  std::vector<std::string> components;
  std::int64_t declared = 0;
  unsigned mode = 0644;
  std::optional<EntryTarget> target;
};

std::string join(const std::vector<std::string>& components) {
  std::string path;
  for (const auto& component : components) path += (path.empty() ? "" : "/") + component;
  return path;
}

std::vector<Entry> list_entries(const fs::path& file) {
  const ArchiveReader handle = open_archive(file);
  std::vector<Entry> entries;
  std::int64_t declared_sum = 0;
  archive_entry* header = nullptr;
  for (std::size_t index = 0;; ++index) {
    const int status = archive_read_next_header(handle.get(), &header);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) fail_damaged(handle.get());
    const std::string name = entry_name(header);
    if (is_folder_entry(header, name)) continue;
    if (entries.size() == UPDATE_MAX_FILES) fail("Das Updatepaket enthält zu viele Dateien.");
    auto components = split_entry_path(name);
    if (!components) fail("Unsicherer Dateipfad im Updatepaket: " + name);
    if (archive_entry_filetype(header) == AE_IFLNK) fail("Symlinks sind im Updatepaket nicht erlaubt: " + name);
    const std::int64_t declared = archive_entry_size_is_set(header) ? archive_entry_size(header) : 0;
    declared_sum += std::max<std::int64_t>(declared, 0);
    if (declared_sum > UPDATE_UNPACKED_MAX_BYTES) fail("Das entpackte Updatepaket überschreitet die zulässige Größe.");
    Entry entry;
    entry.index = index;
    entry.name = name;
    entry.components = std::move(*components);
    entry.declared = declared;
    // Never setuid, setgid or sticky; an execute bit makes a program file, anything else plain data.
    entry.mode = (archive_entry_perm(header) & 0111) != 0 ? 0755 : 0644;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Release packages wrap everything in one folder "ZivurErored-<version>".
void remove_wrapper_folder(std::vector<Entry>& entries) {
  if (entries.empty()) return;
  const std::string first = entries.front().components.front();
  if (match_prefix_ignoring_case(first, "zivurerored-") == std::string_view::npos) return;
  bool below = false;
  for (const auto& entry : entries) {
    if (entry.components.front() != first) return;
    below = below || entry.components.size() > 1;
  }
  if (!below) return;
  std::vector<Entry> kept;
  for (auto& entry : entries) {
    if (entry.components.size() < 2) continue;
    entry.components.erase(entry.components.begin());
    kept.push_back(std::move(entry));
  }
  entries = std::move(kept);
}

void check_entries(std::vector<Entry>& entries) {
  std::set<std::string> seen;
  for (auto& entry : entries) {
    const std::string path = join(entry.components);
    if (!seen.insert(case_fold(path)).second) fail("Doppelter Dateipfad im Updatepaket: " + path);
    if (has_forbidden_component(entry.components)) {
      fail("Laufzeit- oder Modelldaten dürfen nicht aktualisiert werden: " + path);
    }
    entry.target = allowed_entry_target(entry.components);
    if (!entry.target) fail("Nicht freigegebener Dateipfad im Updatepaket: " + path);
    // Both accepted launcher names are staged as the one launcher file.
    if (*entry.target == EntryTarget::launcher && !seen.insert("\n launcher").second) {
      fail("Das Updatepaket enthält mehr als eine Windows-Launcherdatei: " + path);
    }
    if (entry.declared > UPDATE_PACKAGE_MAX_BYTES) fail("Eine Datei im Updatepaket ist größer als 350 MB: " + path);
  }
}

void write_entry(archive* handle, const Entry& entry, const fs::path& destination) {
  const std::string path = join(entry.components);
  std::error_code error;
  fs::create_directories(destination.parent_path(), error);
  if (error) fail("Datei konnte nicht entpackt werden: " + path + " (" + system_error_text(error.value()) + ")");
  const Descriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) fail("Datei konnte nicht entpackt werden: " + path + " (" + system_error_text(errno) + ")");
  const std::int64_t limit = std::min(entry.declared, UPDATE_PACKAGE_MAX_BYTES);
  std::vector<char> buffer(CHUNK_BYTES);
  std::int64_t written = 0;
  while (true) {
    const la_ssize_t got = archive_read_data(handle, buffer.data(), buffer.size());
    if (got < 0) fail_damaged(handle);
    if (got == 0) break;
    if (written + got > limit) fail("Datei überschreitet ihre angegebene Größe: " + path);
    for (la_ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) fail("Datei konnte nicht entpackt werden: " + path + " (" + system_error_text(errno) + ")");
      done += put;
    }
    written += got;
  }
  if (written < entry.declared) fail("Datei konnte nicht vollständig gelesen werden: " + path);
  if (::fchmod(out.fd, entry.mode) != 0 || ::fsync(out.fd) != 0) {
    fail("Datei konnte nicht entpackt werden: " + path + " (" + system_error_text(errno) + ")");
  }
}

void extract_entries(const fs::path& file, const std::vector<Entry>& entries, const fs::path& stage,
                     const fs::path& launcher) {
  const ArchiveReader handle = open_archive(file);
  archive_entry* header = nullptr;
  auto next = entries.begin();
  for (std::size_t index = 0; next != entries.end(); ++index) {
    const int status = archive_read_next_header(handle.get(), &header);
    if (status == ARCHIVE_EOF) fail_damaged(handle.get());
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) fail_damaged(handle.get());
    if (index != next->index) continue;
    fs::path destination = launcher;
    if (next->target == EntryTarget::tree) {
      destination = stage;
      for (const auto& component : next->components) destination /= component;
    }
    write_entry(handle.get(), *next, destination);
    if (next->target == EntryTarget::launcher) {
      std::ifstream in(launcher, std::ios::binary);
      char magic[2] = {};
      in.read(magic, 2);
      if (in.gcount() != 2 || magic[0] != 'M' || magic[1] != 'Z' || static_cast<std::int64_t>(fs::file_size(launcher)) < LAUNCHER_MIN_BYTES) {
        fail("Die Windows-Launcherdatei im Updatepaket ist keine gültige EXE.");
      }
    }
    ++next;
  }
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
}

void check_staged_content(const fs::path& stage, const fs::path& launcher, const std::string& version) {
  std::vector<std::string> missing;
  for (const auto& file : required_package_files()) {
    if (!fs::is_regular_file(fs::symlink_status(stage / file))) missing.push_back(file);
  }
  if (!fs::is_regular_file(fs::symlink_status(launcher))) missing.push_back("zivurerored.exe");
  std::sort(missing.begin(), missing.end());
  if (!missing.empty()) {
    std::string list;
    for (const auto& file : missing) list += (list.empty() ? "" : ", ") + file;
    fail("Das Updatepaket ist unvollständig. Es fehlen: " + list);
  }
  if (trim(read_text(stage / "VERSION.txt")) != version) {
    fail("Die Versionsnummer im Updatepaket stimmt nicht mit dem Manifest überein.");
  }
  const std::string build_id = read_text(stage / "BUILD_ID.txt");
  const std::string embedded = read_text(stage / "embedded_payload" / "BUILD_ID.txt");
  if (!is_ascii(build_id) || !is_ascii(embedded) || trim(build_id).rfind(version + "-", 0) != 0 ||
      trim(build_id) != trim(embedded)) {
    fail("Die Backend-Buildkennung im Updatepaket fehlt oder stimmt nicht mit dem eingebetteten Launcher-Payload überein.");
  }
  // The studio must be able to start from the new tree after the restart.
  if (::access((stage / "app" / "main").c_str(), X_OK) != 0) {
    fail("Der Studio-Server im Updatepaket ist nicht ausführbar: app/main");
  }
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

void move_path(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) fail("Verschieben von " + from.string() + " nach " + to.string() + " fehlgeschlagen: " + error.message());
}

// The moves of one installation, undone in reverse order when a later step fails.
class MoveJournal {
 public:
  explicit MoveJournal(fs::path root, fs::path backup) : root_(std::move(root)), backup_(std::move(backup)) {}

  // Moves the installed item (if any) into the backup, then `source` into its place.
  void replace(const std::string& name, const fs::path& source) {
    backup(name);
    move_path(source, root_ / name);
    steps_.push_back({Kind::placed, name});
  }
  void backup(const std::string& name) {
    if (!present(root_ / name)) return;
    move_path(root_ / name, backup_ / name);
    steps_.push_back({Kind::backed_up, name});
  }
  void undo() noexcept {
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
      std::error_code error;
      if (step->kind == Kind::placed) {
        fs::remove_all(root_ / step->name, error);
      } else {
        fs::rename(backup_ / step->name, root_ / step->name, error);
      }
    }
    steps_.clear();
  }

 private:
  enum class Kind { backed_up, placed };
  struct Step {
    Kind kind;
    std::string name;
  };
  fs::path root_;
  fs::path backup_;
  std::vector<Step> steps_;
};

void apply_staged(const fs::path& stage, const fs::path& launcher, const std::string& version,
                  const fs::path& root, const fs::path& backup) {
  std::error_code error;
  fs::create_directories(backup.parent_path(), error);
  if (error || !fs::create_directory(backup, error) || error) {
    fail("Sicherungsordner konnte nicht angelegt werden: " + backup.string());
  }
  MoveJournal journal(root, backup);
  const std::string version_file = std::string(LAUNCHER_UPDATE) + ".version";
  const fs::path temporary = root / (version_file + ".tmp");
  try {
    for (const auto& name : replaced_items()) {
      if (present(stage / name)) journal.replace(name, stage / name);
    }
    journal.replace(std::string(LAUNCHER_UPDATE), launcher);
    journal.backup(version_file);
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << version;
    out.close();
    if (!out) fail("Versionsdatei des Launchers konnte nicht geschrieben werden.");
    move_path(temporary, root / version_file);
  } catch (...) {
    fs::remove(temporary, error);
    journal.undo();
    fs::remove(backup, error);  // only when the undo left it empty
    throw;
  }
}

}  // namespace

AppliedUpdate extract_and_apply_update_package(const fs::path& archive_file, const std::string& version,
                                               const std::string& installed_version, const UpdatePlaces& places) {
  std::error_code error;
  fs::create_directories(places.runtime_dir, error);
  const fs::path stage = places.runtime_dir / ("stage-" + version + "-" + random_hex(8));
  const fs::path launcher = places.runtime_dir / LAUNCHER_IN_TRANSIT;
  if (!fs::create_directory(stage, error) || error) fail("Staging-Ordner konnte nicht angelegt werden: " + stage.string());
  // A launcher left in transit by an interrupted earlier installation.
  fs::remove(launcher, error);
  const fs::path backup = places.runtime_dir / "backups" / (installed_version + "-" + local_stamp());
  try {
    std::vector<Entry> entries = list_entries(archive_file);
    remove_wrapper_folder(entries);
    check_entries(entries);
    extract_entries(archive_file, entries, stage, launcher);
    check_staged_content(stage, launcher, version);
    apply_staged(stage, launcher, version, places.root, backup);
  } catch (...) {
    fs::remove_all(stage, error);
    fs::remove(launcher, error);
    throw;
  }
  fs::remove_all(stage, error);
  return {version, backup,
          "ZivurErored " + version +
              " wurde vorbereitet. Bitte ZivurErored neu starten, um die Aktualisierung zu aktivieren."};
}

}  // namespace studio
