#pragma once
// The launcher's message formatter. Every log line, error text and dialog text of the launcher is
// written as a format with these verbs, and the German texts are kept exactly in that form:
//   %s  a text (an error: its message)
//   %d  a decimal integer
//   %v  the default text of a value: a text as is, an integer in decimal, an error's message
//   %q  a text in double quotes with backslash escapes (see quoteText)
//   %w  the message of an error; errorf additionally keeps that error as the cause
//   %%  a percent sign
// A verb that does not fit its value, a missing value or a surplus value is not an error: the
// output shows it in place ("%!d(string=abc)", "%!s(MISSING)", "%!(EXTRA int=3)"), so that a
// wrong format call still leaves a readable log line instead of losing it.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "launcher-src/result.h"

namespace launcher {

// One value handed to the formatter. It only refers to the value, which must outlive the call.
class FormatArg {
 public:
  enum class Kind { text, integer, error };

  FormatArg(std::string_view text) : kind_(Kind::text), text_(text) {}  // NOLINT: implicit on purpose
  FormatArg(const std::string& text) : kind_(Kind::text), text_(text) {}  // NOLINT
  FormatArg(const char* text) : kind_(Kind::text), text_(text != nullptr ? text : "") {}  // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  FormatArg(I number) : kind_(Kind::integer), integer_(static_cast<std::int64_t>(number)) {}  // NOLINT
  FormatArg(const Error& error) : kind_(Kind::error), error_(&error) {}  // NOLINT
  FormatArg(bool) = delete;
  FormatArg(char) = delete;

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t integer() const { return integer_; }
  const Error& error() const { return *error_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t integer_ = 0;
  const Error* error_ = nullptr;
};

// Fills `format` with `args` as described at the top of this file.
std::string formatText(std::string_view format, std::initializer_list<FormatArg> args);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return formatText(fmt, {FormatArg(args)...});
}

// An Error whose message is the formatted text. When the format has a %w verb with an error
// value, that error becomes the cause of the new one (the first such value, if there are several).
Error errorfText(std::string_view format, std::initializer_list<FormatArg> args);

template <class... Args>
Error errorf(std::string_view fmt, const Args&... args) {
  return errorfText(fmt, {FormatArg(args)...});
}

// `text` in double quotes: backslash and double quote escaped; \a \b \f \n \r \t \v for those
// control characters; other control characters and bytes that are not valid UTF-8 as \xHH;
// code points that are not printable (C1 controls, separators other than the ASCII space, format
// characters, private use, non-characters) as \uHHHH or \UHHHHHHHH; everything else, umlauts
// included, as it is. Unassigned code points are not recognised and stay as they are.
std::string quoteText(std::string_view text);

// A duration in the compact hours-minutes-seconds form: "45s", "12m0s", "1h0m0s", "1.5s"; below
// one second in milliseconds ("300ms"), and "0s" for zero.
std::string durationText(std::chrono::milliseconds duration);

}  // namespace launcher
