/*
 * Unpacks the embedded product tree below a target folder. extractEmbeddedPayload sorts the
 * entries, turns each path into a cleaned relative one in the platform's style and checks it
 * before joining it to the target. Folders are created directly, while file contents go through
 * writeFileEntry. The path checks work on the text alone and do not ask the file system.
 */
#include "launcher-src/payload.h"

#include <algorithm>

#include "launcher-src/format.h"

namespace launcher {

namespace {

// As plain text "app-x" and "app.txt" would sort before "app/main", because "-" and "." are lower
// than "/". Here "app" and "app/main" agree in the first element, which leaves nothing on the left
// and "main" on the right, so the folder comes first. Equal paths give false, as the sort
// requires.
bool walksBefore(const PayloadEntry& left, const PayloadEntry& right) {
  std::string_view a = left.path;
  std::string_view b = right.path;
  while (!a.empty() && !b.empty()) {
    const std::size_t aEnd = std::min(a.find('/'), a.size());
    const std::size_t bEnd = std::min(b.find('/'), b.size());
    const int c = a.substr(0, aEnd).compare(b.substr(0, bEnd));
    if (c != 0) return c < 0;
    // The last element has no "/" behind it, so aEnd + 1 would exceed the view's length, which
    // remove_prefix does not allow.
    a.remove_prefix(std::min(aEnd + 1, a.size()));
    b.remove_prefix(std::min(bEnd + 1, b.size()));
  }
  return a.empty() && !b.empty();
}

std::string_view withoutPrefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix ? text.substr(prefix.size()) : text;
}

// Expects a path already resolved by cleanPath, where ".." can remain only at the front. A name
// such as "..x" is accepted, because only a separator as third character makes it a climb.
bool isUnsafeRelativePath(PathStyle style, const std::string& relative) {
  const char separator = pathSeparator(style);
  if (relative == "." || relative == ".." || isAbsolutePath(style, relative)) return true;
  if (relative.size() > 2 && relative.compare(0, 2, "..") == 0 && relative[2] == separator) return true;
  // On Windows a rooted "\x", a drive-relative "C:x" or a "name:stream" would not name an
  // ordinary file below the target, whatever the join makes of it.
  if (style == PathStyle::windows && (relative[0] == separator || relative.find(':') != std::string::npos)) {
    return true;
  }
  return false;
}

Status writeFileEntry(Platform& platform, const std::string& destination, std::string_view bytes) {
  const PathStyle style = platform.pathStyle();
  if (Status made = platform.createDirectories(parentDirectory(style, destination)); !made) return made;
  const std::string temporary = destination + std::string(temporaryFileSuffix);
  if (Status written = platform.writeFile(temporary, bytes); !written) {
    return errorf("temporäre Programmdatei kann nicht geschrieben werden (%s): %w", destination, written.error());
  }
  // Nothing to remove is the normal case on a first install. An empty folder in the file's place
  // is deleted here too.
  if (Status removed = platform.removeFile(destination); !removed && !removed.error().is(ErrorCode::notFound)) {
    (void)platform.removeFile(temporary);
    return errorf("alte Programmdatei kann nicht ersetzt werden (%s): %w", destination, removed.error());
  }
  if (Status renamed = platform.renameFile(temporary, destination); !renamed) {
    (void)platform.removeFile(temporary);
    return errorf("neue Programmdatei kann nicht aktiviert werden (%s): %w", destination, renamed.error());
  }
  return {};
}

}  // namespace

std::vector<PayloadEntry> payloadInWalkOrder(std::span<const PayloadEntry> entries) {
  std::vector<PayloadEntry> ordered(entries.begin(), entries.end());
  std::stable_sort(ordered.begin(), ordered.end(), walksBefore);
  return ordered;
}

Status extractEmbeddedPayload(LauncherContext& context, const std::string& target) {
  Platform& platform = context.platform;
  const PathStyle style = platform.pathStyle();
  for (const PayloadEntry& entry : payloadInWalkOrder(platform.payload())) {
    // The root entry has no trailing separator, so neither prefix below would match and a folder
    // "embedded_payload" would appear inside the target.
    if (entry.path == payloadRoot) continue;
    std::string_view relative = withoutPrefix(entry.path, "embedded_payload\\");
    relative = withoutPrefix(relative, "embedded_payload/");
    // "embedded_payload/a/../../x" is "a/../../x" at this point and cleans to "..\x" on Windows.
    // Checked before cleaning, the climb would be hidden behind "a".
    const std::string cleaned = cleanPath(style, fromSlash(style, relative));
    if (isUnsafeRelativePath(style, cleaned)) return errorf("Unsicherer eingebetteter Dateipfad: %q", entry.path);

    const std::string destination = joinPath(style, target, cleaned);
    if (entry.isDirectory) {
      if (Status made = platform.createDirectories(destination); !made) return made;
      continue;
    }
    if (Status written = writeFileEntry(platform, destination, entry.bytes); !written) return written;
  }
  return {};
}

}  // namespace launcher
