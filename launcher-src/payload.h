#pragma once
// The product tree compiled into the launcher, and unpacking it into a project root.

#include <string>
#include <string_view>
#include <vector>

#include "launcher-src/context.h"

namespace launcher {

inline constexpr std::string_view payloadRoot = "embedded_payload";
// Suffix of the temporary file that a replaced file is first written to.
inline constexpr std::string_view temporaryFileSuffix = ".nuvrastudiotmp";

// The entries in walk order: names compared element by element, so that a directory comes right
// before its own contents ("app", "app/main", "app/static", "app.txt").
std::vector<PayloadEntry> payloadInWalkOrder(std::span<const PayloadEntry> entries);

// Writes every payload entry below `target`, stopping at the first error. Each file goes to its
// path plus ".nuvrastudiotmp" first and replaces the old file by delete and rename; files already
// replaced before a failure stay replaced. Paths outside the payload are never touched. An entry
// whose path would leave `target` (or, on Windows, names a drive or a stream) is refused with
// "Unsicherer eingebetteter Dateipfad: %q" before anything is written for it.
Status extractEmbeddedPayload(LauncherContext& context, const std::string& target);

}  // namespace launcher
