#pragma once
// Lexical path handling for the two path styles the launcher meets. The launcher's logic is
// written once; the platform says which style its paths have. Windows paths are the real target
// (the unit tests run the Windows rules on Linux through the fake platform), POSIX paths serve the
// build for other systems. Nothing here touches the file system.

#include <string>
#include <string_view>

namespace launcher {

enum class PathStyle {
  windows,  // "\" separator, "/" accepted as well, drive letters and \\server\share prefixes
  posix,    // "/" separator
};

char pathSeparator(PathStyle style);

// "/" replaced by the native separator.
std::string fromSlash(PathStyle style, std::string_view path);

// The shortest equivalent path by pure lexical processing: separators collapsed (and, on Windows,
// turned into "\"), "." elements removed, ".." elements resolved against the element before them
// (never above the root of a rooted path; kept at the front of a relative path). An empty result
// is ".". A Windows volume ("C:" or "\\server\share") is kept in front.
std::string cleanPath(PathStyle style, std::string_view path);

// Whether the path names one place regardless of the current directory: "/x" on POSIX; "C:\x" or
// "\\server\share\x" on Windows ("\x" and "C:x" still depend on the current drive or directory).
bool isAbsolutePath(PathStyle style, std::string_view path);

// The number of leading bytes that form the Windows volume name ("C:" = 2, "\\server\share" = its
// length), 0 for none and always 0 for POSIX paths.
std::size_t volumeNameLength(PathStyle style, std::string_view path);

// `base` and `name` joined with the separator and cleaned. An empty part is left out.
std::string joinPath(PathStyle style, std::string_view base, std::string_view name);

// Everything but the last element, cleaned ("C:\a\b.exe" gives "C:\a").
std::string parentDirectory(PathStyle style, std::string_view path);

}  // namespace launcher
