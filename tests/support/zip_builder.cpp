/*
 * Writes a list of entries to a ZIP file through libarchive, one header per entry followed by data
 * for non-empty regular files. The archive and entry handles are held by unique_ptr, so they are
 * freed when an error throws.
 */
#include "tests/support/zip_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>

namespace studio::testing {

void write_zip(const std::filesystem::path& archive_path, const std::vector<ZipEntry>& entries) {
  const std::unique_ptr<archive, decltype(&archive_write_free)> handle(archive_write_new(), archive_write_free);
  const auto check = [&handle](int status) {
    // Anything but ARCHIVE_OK throws, so libarchive's warnings count as failures too.
    if (status != ARCHIVE_OK) throw std::runtime_error(std::string("zip: ") + archive_error_string(handle.get()));
  };
  check(archive_write_set_format_zip(handle.get()));
  check(archive_write_open_filename(handle.get(), archive_path.c_str()));
  for (const auto& item : entries) {
    const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), item.name.c_str());
    // A fixed time keeps the stored timestamps the same from run to run.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    // A link's target travels in its entry rather than as file data, hence the size of 0. `mode`
    // is used for regular files only.
    if (item.kind == ZipEntry::Kind::symlink) {
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_perm(entry.get(), 0777);
      archive_entry_set_symlink(entry.get(), item.content.c_str());
      archive_entry_set_size(entry.get(), 0);
    } else if (item.kind == ZipEntry::Kind::folder) {
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      archive_entry_set_perm(entry.get(), 0755);
      archive_entry_set_size(entry.get(), 0);
    } else {
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_perm(entry.get(), item.mode);
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
    }
    check(archive_write_header(handle.get(), entry.get()));
    if (item.kind == ZipEntry::Kind::file && !item.content.empty() &&
        archive_write_data(handle.get(), item.content.data(), item.content.size()) !=
            static_cast<la_ssize_t>(item.content.size())) {
      throw std::runtime_error(std::string("zip: ") + archive_error_string(handle.get()));
    }
  }
  // Closing writes the ZIP's central directory; doing it explicitly lets an error throw, whereas
  // the deleter's result would be discarded.
  check(archive_write_close(handle.get()));
}

}  // namespace studio::testing
