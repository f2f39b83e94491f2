/*
 * Packs files into a ZIP through libarchive's streaming writer. write_deflate_zip sets up the
 * handle, passes the members one by one to add_member and closes the archive; the handle carries
 * the state between these steps, so their order is fixed. Failures leave as exceptions through
 * fail_archive or fail_errno, and the unique_ptr deleters release the libarchive objects on the
 * way out.
 */
#include "stems/zip_archive.h"

#include "core/files.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace studio {
namespace {

struct ArchiveFree {
  void operator()(archive* handle) const { archive_write_free(handle); }
};
struct EntryFree {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

// The reason text belongs to the handle, so it is copied into the exception while the handle still
// exists. libarchive may have no text to give, hence the fallback.
[[noreturn]] void fail_archive(archive* handle, const std::string& what) {
  const char* reason = archive_error_string(handle);
  throw std::runtime_error(what + ": " + (reason != nullptr ? reason : "unbekannter Fehler"));
}

// Reads errno, so it has to be called directly after the system call that failed.
[[noreturn]] void fail_errno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

void add_member(archive* handle, const ZipMember& member) {
  const Descriptor source(::open(member.source.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.fd < 0) fail_errno(member.source.string());
  struct stat info {};
  if (::fstat(source.fd, &info) != 0) fail_errno(member.source.string());
  // Opening a directory for reading succeeds, so this check is what turns one away; the size used
  // below is meaningful for regular files.
  if (!S_ISREG(info.st_mode)) throw std::runtime_error(member.source.string() + ": keine reguläre Datei");

  const std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), member.name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), info.st_size);
  archive_entry_set_mtime(entry.get(), info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  if (archive_write_header(handle, entry.get()) != ARCHIVE_OK) fail_archive(handle, member.name);

  std::vector<char> buffer(1 << 16);
  la_int64_t written = 0;
  while (true) {
    const ssize_t got = ::read(source.fd, buffer.data(), buffer.size());
    // A signal arrived before any data was read; the read is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_errno(member.source.string());
    if (got == 0) break;
    // A short count is a failure too, not just a negative result.
    if (archive_write_data(handle, buffer.data(), static_cast<std::size_t>(got)) != got) {
      fail_archive(handle, member.name);
    }
    written += got;
  }
  // The header promised the size seen by fstat; a file that changed meanwhile would make a broken entry.
  if (written != info.st_size) throw std::runtime_error(member.source.string() + ": Datei hat sich beim Lesen geändert");
  if (archive_write_finish_entry(handle) != ARCHIVE_OK) fail_archive(handle, member.name);
}

}  // namespace

void write_deflate_zip(const std::filesystem::path& archive_path, const std::vector<ZipMember>& members) {
  // The deleter would discard a late write error, which is why the successful path closes the
  // archive explicitly and checks the result.
  const std::unique_ptr<archive, ArchiveFree> handle(archive_write_new());
  if (!handle) throw std::runtime_error("libarchive: kein Speicher");
  // The format comes first, because the deflate setting applies to a ZIP writer that is already
  // chosen.
  if (archive_write_set_format_zip(handle.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(handle.get()) != ARCHIVE_OK) {
    fail_archive(handle.get(), "ZIP-Format");
  }
  if (archive_write_open_filename(handle.get(), archive_path.c_str()) != ARCHIVE_OK) {
    fail_archive(handle.get(), archive_path.string());
  }
  for (const ZipMember& member : members) add_member(handle.get(), member);
  // Closing writes the central directory; without it the archive is unreadable.
  if (archive_write_close(handle.get()) != ARCHIVE_OK) fail_archive(handle.get(), archive_path.string());
}

}  // namespace studio
