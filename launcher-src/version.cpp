/*
 * Parses three-part release numbers, orders them and reads one from a folder through Platform.
 * Validation and comparison both go through parseVersion, so they agree on what a version is. Its
 * parts are views into the caller's text, which must outlive them.
 */
#include "launcher-src/version.h"

#include <array>
#include <optional>

#include "launcher-src/format.h"
#include "launcher-src/text.h"

namespace launcher {

const std::string_view launcherVersion = ZIVUR_LAUNCHER_VERSION;

namespace {

// The three numbers of a version. Parts are compared as numbers of any length: leading zeros are
// skipped and a longer digit string is the larger number, so no part can overflow.
using VersionParts = std::array<std::string_view, 3>;

std::optional<VersionParts> parseVersion(std::string_view text) {
  text = trimSpace(text);
  VersionParts parts;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fourth part is refused here before it could be stored past the array. The empty check
    // covers "", "1..5" and a trailing dot.
    if (count == parts.size() || part.empty()) return std::nullopt;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    const std::size_t firstSignificant = part.find_first_not_of('0');
    // Zero keeps one digit, so "01.000.5" gives "1", "0", "5" and equal numbers have equal length.
    parts[count++] = firstSignificant == std::string_view::npos ? std::string_view("0") : part.substr(firstSignificant);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != parts.size()) return std::nullopt;
  return parts;
}

// Relies on leading zeros being gone: "10" beats "9" by length, and at equal length text order is
// number order.
int compareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool isValidVersion(std::string_view text) { return parseVersion(text).has_value(); }

int compareVersions(std::string_view a, std::string_view b) {
  const auto left = parseVersion(a);
  const auto right = parseVersion(b);
  // This makes equality non-transitive: "1.1" equals both "1.0.0" and "2.0.0", so the function
  // must not serve as a sort order.
  if (!left || !right) return 0;
  for (std::size_t i = 0; i < left->size(); ++i) {
    const int c = compareNumbers((*left)[i], (*right)[i]);
    if (c != 0) return c;
  }
  return 0;
}

Result<std::string> readProjectVersion(Platform& platform, const std::string& directory) {
  auto content = platform.readFile(joinPath(platform.pathStyle(), directory, "VERSION.txt"));
  if (!content) return content.error();
  // Copied into its own string because trimSpace returns a view into `content`, which ends with
  // this function.
  std::string version(trimSpace(*content));
  if (!isValidVersion(version)) return errorf("ungueltige Versionsnummer %q", version);
  return version;
}

}  // namespace launcher
