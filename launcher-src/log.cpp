/*
 * Turns a clock reading into an RFC 3339 timestamp, puts it in front of a message, and appends the
 * result to one of two log files. bootstrapLogText opens its file anew for each line, while
 * writeLogText needs the handle that openLauncherLog stores in the context and drops the line when
 * there is none. That handle leaves the context by closing or by retiring, and later lines are
 * dropped until the log is opened again.
 */
#include "launcher-src/log.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace launcher {

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian calendar date (the algorithm of
// H. Hinnant's "chrono-compatible low-level date algorithms").
CivilDate civilFromDays(std::int64_t days) {
  // Moves the origin to 0000-03-01, so that the leap day is the last day of a year and needs no
  // special case. Day 0 becomes 719468: era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306,
  // shiftedMonth 10, which gives 1970-01-01.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  // January and February close the shifted year, so they belong to the next calendar year.
  const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Plain division rounds toward zero, which would put times before 1970 on the wrong day. -1 /
// 86400 must be day -1, leaving second 86399.
std::int64_t floorDivide(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

std::string formatRfc3339(WallClock clock) {
  const std::int64_t local = clock.unixSeconds + clock.utcOffsetSeconds;
  const std::int64_t days = floorDivide(local, 86400);
  const auto secondOfDay = static_cast<int>(local - days * 86400);
  const CivilDate date = civilFromDays(days);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(date.year),
                date.month, date.day, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
  std::string out(text);
  if (clock.utcOffsetSeconds == 0) {
    out.push_back('Z');
  } else {
    // The sign is printed on its own, so the minutes must be positive: -12600 gives 210 and then
    // "-03:30".
    const int minutes = (clock.utcOffsetSeconds < 0 ? -clock.utcOffsetSeconds : clock.utcOffsetSeconds) / 60;
    std::snprintf(text, sizeof text, "%c%02d:%02d", clock.utcOffsetSeconds < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    out.append(text);
  }
  return out;
}

std::string logLine(WallClock clock, std::string_view message) {
  return format("[%s] %s\r\n", formatRfc3339(clock), message);
}

void bootstrapLogText(LauncherContext& context, std::string_view message) {
  Platform& platform = context.platform;
  const std::string path = joinPath(platform.pathStyle(), platform.temporaryDirectory(), bootstrapLogName);
  auto file = platform.openAppend(path);
  if (!file) return;
  (void)(*file)->write(logLine(platform.now(), message));
}

void writeLogText(LauncherContext& context, std::string_view message) {
  if (!context.launcherLog) return;
  (void)context.launcherLog->write(logLine(context.platform.now(), message));
}

Status openLauncherLog(LauncherContext& context) {
  Platform& platform = context.platform;
  auto file = platform.openAppend(joinPath(platform.pathStyle(), context.logFolder, launcherLogName));
  // Returns before the context is touched, so a log that was already open stays in use.
  if (!file) return file.error();
  context.launcherLog = std::move(*file);
  return {};
}

void closeLauncherLog(LauncherContext& context) { context.launcherLog.reset(); }

void retireLauncherLog(LauncherContext& context) {
  // Static storage outlives the context, and the mutex keeps two threads from changing the list at
  // once.
  static std::mutex mutex;
  static std::vector<std::unique_ptr<AppendFile>> retired;
  std::lock_guard lock(mutex);
  retired.push_back(std::move(context.launcherLog));
}

}  // namespace launcher
