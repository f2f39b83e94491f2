#pragma once
// The launcher's two logs. Both take one line per call: "[" + local time in RFC 3339 form + "] " +
// the message + CR LF, in UTF-8 without byte-order mark. Logging never fails visibly: a line that
// cannot be written is dropped.

#include <string>
#include <string_view>

#include "launcher-src/context.h"
#include "launcher-src/format.h"

namespace launcher {

inline constexpr std::string_view bootstrapLogName = "zivurerored-bootstrap.log";
inline constexpr std::string_view launcherLogName = "launcher-exe.log";

// "2025-03-01T14:05:07+01:00", or with "Z" when the offset is zero.
std::string formatRfc3339(WallClock clock);

// One complete log line for `message` at `clock`.
std::string logLine(WallClock clock, std::string_view message);

// Appends a line to zivurerored-bootstrap.log in the user's temporary folder, opening and closing
// the file for this line. It serves the steps before the project root is known.
void bootstrapLogText(LauncherContext& context, std::string_view message);
template <class... Args>
void bootstrapLog(LauncherContext& context, std::string_view fmt, const Args&... args) {
  bootstrapLogText(context, format(fmt, args...));
}

// Appends a line to the open launcher log with a single write; does nothing while it is not open.
void writeLogText(LauncherContext& context, std::string_view message);
template <class... Args>
void writeLog(LauncherContext& context, std::string_view fmt, const Args&... args) {
  writeLogText(context, format(fmt, args...));
}

// Opens launcher-exe.log in the context's log folder for appending, creating it if missing.
Status openLauncherLog(LauncherContext& context);
void closeLauncherLog(LauncherContext& context);
// Detaches the launcher log from the context without closing it, for a process that is about to
// end while other threads may still write into it: the file stays open until the process exits.
void retireLauncherLog(LauncherContext& context);

}  // namespace launcher
