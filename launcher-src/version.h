#pragma once
// Release versions: the launcher's own and the one a project root's VERSION.txt declares.

#include <string>
#include <string_view>

#include "launcher-src/platform.h"
#include "launcher-src/result.h"

namespace launcher {

// The release this launcher belongs to, taken from VERSION.txt when it is built. It equals the
// VERSION.txt of the product tree compiled into it.
extern const std::string_view launcherVersion;

// Whether `text`, trimmed of white space, has exactly three "."-separated parts that are each a
// decimal number made of ASCII digits only ("1.1.5", "1.10.0"; not "1.1", "v1.1.5" or "+1.1.5").
bool isValidVersion(std::string_view text);

// -1, 0 or 1 as a is older than, equal to or newer than b, part by part. A text that is not a
// valid version counts as equal to every version, so that a damaged VERSION.txt never makes a
// tree look newer or older than it is.
int compareVersions(std::string_view a, std::string_view b);

// The trimmed text of `directory`/VERSION.txt. A read error is returned as it is; a text that is
// not a valid version fails with "ungueltige Versionsnummer %q".
Result<std::string> readProjectVersion(Platform& platform, const std::string& directory);

}  // namespace launcher
