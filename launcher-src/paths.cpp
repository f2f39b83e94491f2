/*
 * Joins, cleans and splits paths purely as text, by Windows or POSIX rules. volumeNameLength first
 * separates a drive or share prefix, and the other functions then treat only the rest as elements.
 * cleanPath does the main work: joinPath and parentDirectory pass their pieces through it, so
 * their results come out normalized.
 */
#include "launcher-src/paths.h"

#include <initializer_list>

namespace launcher {

namespace {

// Builds a text from parts. GCC 12 reports false -Wrestrict warnings for chains of string
// operator+ at -O3, so the paths are assembled by appending.
std::string concat(std::initializer_list<std::string_view> parts) {
  // The total is summed first so that the appends need no further allocation.
  std::size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (const std::string_view part : parts) out.append(part);
  return out;
}

// On POSIX a backslash is an ordinary character of a file name, so it must not split elements
// there.
bool isSeparator(PathStyle style, char c) {
  return c == '/' || (style == PathStyle::windows && c == '\\');
}

bool isDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A drive volume has length 2 and a share volume at least 5, so the length alone tells them apart.
bool isUncPath(PathStyle style, std::string_view path) {
  return style == PathStyle::windows && volumeNameLength(style, path) > 2;
}

}  // namespace

char pathSeparator(PathStyle style) { return style == PathStyle::windows ? '\\' : '/'; }

std::string fromSlash(PathStyle style, std::string_view path) {
  std::string out(path);
  if (style == PathStyle::windows) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  return out;
}

std::size_t volumeNameLength(PathStyle style, std::string_view path) {
  if (style != PathStyle::windows || path.size() < 2) return 0;
  if (path[1] == ':' && isDriveLetter(path[0])) return 2;
  // \\server\share: two separators, a server name, one separator and a share name that does not
  // begin with "." (\\.\ and \\?\ device paths are not volumes in this sense).
  const std::size_t size = path.size();
  // The shortest share prefix is \\a\b, which has 5 bytes.
  if (size >= 5 && isSeparator(style, path[0]) && isSeparator(style, path[1]) &&
      !isSeparator(style, path[2]) && path[2] != '.') {
    // The bound n + 1 < size guarantees a character after the separator found. For \\srv\data\x
    // the separator is at 5, the share name starts at 6, and the scan ends at 10, the volume
    // length.
    for (std::size_t n = 3; n + 1 < size; ++n) {
      if (!isSeparator(style, path[n])) continue;
      ++n;
      if (isSeparator(style, path[n]) || path[n] == '.') return 0;
      while (n < size && !isSeparator(style, path[n])) ++n;
      return n;
    }
  }
  return 0;
}

std::string cleanPath(PathStyle style, std::string_view original) {
  const std::size_t volumeLength = volumeNameLength(style, original);
  const std::string_view volume = original.substr(0, volumeLength);
  const std::string_view path = original.substr(volumeLength);
  if (path.empty()) {
    if (volumeLength > 2) return fromSlash(style, original);  // a bare \\server\share
    // "C:" becomes "C:." and an empty path becomes ".", so neither result is mistaken for a root.
    return concat({original, "."});
  }

  const char separator = pathSeparator(style);
  const bool rooted = isSeparator(style, path[0]);
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // Example with a root: in C:\a\..\..\b the first ".." removes "a", the second finds out at its
  // floor of 1 and is dropped, and the result is C:\b.
  std::size_t dotdot = 0;  // the length of out that ".." may not go below
  if (rooted) {
    out.push_back(separator);
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSeparator(style, path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSeparator(style, path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSeparator(style, path[r + 2]))) {
      // The condition can read path[r + 1] without a length check, because a dot at the very end
      // was taken by the branch before it.
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && !isSeparator(style, out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(separator);
        out.append("..");
        // A kept ".." raises the floor, so a later ".." cannot cancel it: ..\a\..\b gives ..\b and
        // ..\.. stays as it is.
        dotdot = out.size();
      }
    } else {
      // A rooted path already begins with its separator, so the first element must not add
      // another.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(separator);
      for (; r < n && !isSeparator(style, path[r]); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out.push_back('.');
  // The volume was copied unchanged, so its slashes are converted here as well.
  return fromSlash(style, concat({volume, out}));
}

bool isAbsolutePath(PathStyle style, std::string_view path) {
  if (style == PathStyle::posix) return !path.empty() && path[0] == '/';
  const std::size_t volumeLength = volumeNameLength(style, path);
  if (volumeLength == 0) return false;
  if (volumeLength > 2) return true;  // UNC
  return path.size() > volumeLength && isSeparator(style, path[volumeLength]);
}

std::string joinPath(PathStyle style, std::string_view base, std::string_view name) {
  // Two empty parts give an empty string, not the "." that cleanPath would return.
  if (base.empty()) return name.empty() ? std::string() : cleanPath(style, name);
  if (name.empty()) return cleanPath(style, base);
  const char separator = pathSeparator(style);
  // "C:" followed by a name stays relative to the current directory of drive C.
  if (style == PathStyle::windows && base.size() == 2 && base[1] == ':') {
    // "C:" and "a" give "C:a"; a separator in between would turn it into a path from the root of
    // the drive.
    return cleanPath(style, concat({base, name}));
  }
  const std::string_view separatorText(&separator, 1);
  std::string joined = cleanPath(style, concat({base, separatorText, name}));
  if (!isUncPath(style, joined)) return joined;
  // Joining two paths that are not UNC paths must not produce one ("\" + "\server\share").
  const std::string head = cleanPath(style, base);
  // A base that is itself a share may keep the prefix, since the join did not create it.
  if (isUncPath(style, head)) return joined;
  const std::string tail = cleanPath(style, name);
  // "\" and "server\share" join to \\server\share, which reads as a share; built from the cleaned
  // parts, the result is \server\share.
  if (!head.empty() && head.back() == separator) return concat({head, tail});
  // \\srv alone is no volume and cleans to \srv, so adding "share" gives \srv\share.
  return concat({head, separatorText, tail});
}

std::string parentDirectory(PathStyle style, std::string_view path) {
  const std::size_t volumeLength = volumeNameLength(style, path);
  std::size_t i = path.size();
  while (i > volumeLength && !isSeparator(style, path[i - 1])) --i;
  // For C:\a\b.exe the scan stops after the second backslash, and "\a\" cleans to "\a". A path
  // without a separator leaves nothing here, which cleans to ".".
  std::string dir = cleanPath(style, path.substr(volumeLength, i - volumeLength));
  // A bare share has no parent, so the share itself is returned without a "." attached.
  if (dir == "." && volumeLength > 2) return std::string(path.substr(0, volumeLength));
  return concat({path.substr(0, volumeLength), dir});
}

}  // namespace launcher
