#include "http/file_answer.h"

#include "core/api_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <system_error>

namespace studio {
namespace {

namespace fs = std::filesystem;

struct MediaType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<MediaType, 26> MEDIA_TYPES{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".pdf", "application/pdf"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".zip", "application/zip"},
    {".wav", "audio/wav"},
    {".mp3", "audio/mpeg"},
    {".flac", "audio/flac"},
    {".ogg", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".webm", "audio/webm"},
    {".mp4", "video/mp4"},
    {".gif", "image/gif"},
}};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Opens a regular file for reading without following a symbolic link in its last component.
// O_NONBLOCK keeps the open of a FIFO from waiting for a writer forever (which would hold a worker
// for good); such files are then refused by their type. It does not change reads of regular files.
std::shared_ptr<const OpenFile> open_regular_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<const OpenFile>(fd, static_cast<std::uint64_t>(info.st_size));
}

// True when the open descriptor's real location lies inside `folder` (already resolved). Checked
// after opening, so a path swapped for a link between a check and the open cannot slip out.
bool lies_inside(const OpenFile& file, const fs::path& folder) {
  std::error_code error;
  const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(file.fd), error);
  if (error) return false;
  const auto [folder_end, real_end] = std::mismatch(folder.begin(), folder.end(), real.begin(), real.end());
  return folder_end == folder.end() && real_end != real.end();
}

Response answer_for(std::shared_ptr<const OpenFile> file, const fs::path& name) {
  Response response;
  response.content_type = std::string(media_type_for(name));
  response.headers.set("Accept-Ranges", "bytes");
  response.file = std::move(file);
  return response;
}

}  // namespace

std::string_view media_type_for(const fs::path& file_name) {
  const std::string extension = lower(file_name.extension().string());
  for (const MediaType& entry : MEDIA_TYPES) {
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

Response file_answer_in(const fs::path& folder, std::string_view relative, std::string_view missing_text) {
  const fs::path requested(relative);
  const bool climbs = std::any_of(requested.begin(), requested.end(), [](const fs::path& part) { return part == ".."; });
  if (relative.empty() || requested.is_absolute() || climbs || relative.find('\0') != std::string_view::npos) {
    return Response::detail(404, missing_text);
  }
  std::error_code error;
  const fs::path real_folder = fs::canonical(folder, error);
  if (error) return Response::detail(404, missing_text);
  auto file = open_regular_file(real_folder / requested);
  if (!file || !lies_inside(*file, real_folder)) return Response::detail(404, missing_text);
  return answer_for(std::move(file), requested);
}

Response file_answer(const fs::path& file, std::string_view missing_text) {
  auto open_file = open_regular_file(file);
  if (!open_file) throw not_found(std::string(missing_text));
  return answer_for(std::move(open_file), file);
}

}  // namespace studio
