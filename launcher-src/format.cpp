/*
 * Builds messages from a format text and typed arguments, and writes texts and durations in a
 * readable form. formatText and errorfText share formatWithCause, which walks the format once and
 * takes one argument per verb; errorfText also keeps the first error given to %w as the cause.
 * Mistakes in a format do not throw or stop the output: they appear in the message as "%!" notes.
 * quoteText serves the %q verb and can be called by itself.
 */
#include "launcher-src/format.h"

#include <vector>

#include "launcher-src/text.h"

namespace launcher {

namespace {

// Writes exactly the given number of digits, the highest first, with leading zeros: 0xE4 with four
// digits uses the shifts 12, 8, 4 and 0 and gives "00e4". Higher bits that do not fit are dropped.
void appendHex(std::string& out, unsigned long value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(hex[(value >> shift) & 0xF]);
  }
}

// Printable in the sense of quoteText's contract: letters, marks, digits, punctuation, symbols and
// the ASCII space. The list of exceptions covers the non-ASCII characters that a path or a
// version text could plausibly carry and that would be invisible or misleading when printed.
bool isPrintableRune(char32_t r) {
  // ASCII is settled here, so the tests below deal with 0x80 and above.
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r <= 0x9F || r == 0xAD) return false;               // C1 controls, soft hyphen
  if (isSpaceRune(r)) return false;                      // separators other than the ASCII space
  if ((r >= 0x0600 && r <= 0x0605) || r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x180E) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E)) return false;  // zero width, bidi
  if ((r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;           // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;           // non-characters
  // The mask ignores the lowest bit and the plane, so one test covers the last two code points of
  // every plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;               // U+xFFFE and U+xFFFF
  if (r >= 0xE0000) return false;                         // tags, variation selectors, private use
  return true;
}

const char* typeName(const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::text: return "string";
    case FormatArg::Kind::integer: return "int";
    case FormatArg::Kind::error: return "error";
  }
  return "?";
}

// The %v form of any value.
void appendDefault(std::string& out, const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::text: out.append(arg.text()); break;
    case FormatArg::Kind::integer: out.append(std::to_string(arg.integer())); break;
    case FormatArg::Kind::error: out.append(arg.error().message()); break;
  }
}

// Shows a verb that does not suit its argument without losing the value: %d with the text "abc"
// becomes "%!d(string=abc)".
void appendBadVerb(std::string& out, char verb, const FormatArg& arg) {
  out.append("%!");
  out.push_back(verb);
  out.push_back('(');
  out.append(typeName(arg));
  out.push_back('=');
  appendDefault(out, arg);
  out.push_back(')');
}

// Suitable pairs of verb and kind return from inside the switch; whatever leaves it by break,
// including an unknown verb, ends in the note at the bottom.
void appendVerb(std::string& out, char verb, const FormatArg& arg) {
  const FormatArg::Kind kind = arg.kind();
  switch (verb) {
    case 'v':
      appendDefault(out, arg);
      return;
    case 's':
    case 'w':
      // %w of a text is a programming error, as is %s of a number; both show up as such.
      if (kind == FormatArg::Kind::error || (verb == 's' && kind == FormatArg::Kind::text)) {
        appendDefault(out, arg);
        return;
      }
      break;
    case 'd':
      if (kind == FormatArg::Kind::integer) {
        appendDefault(out, arg);
        return;
      }
      break;
    case 'q':
      if (kind == FormatArg::Kind::text) {
        out.append(quoteText(arg.text()));
        return;
      }
      if (kind == FormatArg::Kind::error) {
        out.append(quoteText(arg.error().message()));
        return;
      }
      break;
    default:
      break;
  }
  appendBadVerb(out, verb, arg);
}

// Formats and reports which argument, if any, was the first error used with %w.
std::string formatWithCause(std::string_view format, std::initializer_list<FormatArg> args,
                            const Error** cause) {
  // Copied because an initializer_list has no index access, and the loop takes arguments by
  // number.
  const std::vector<FormatArg> values(args);
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // A percent sign at the very end has no verb to read; stopping here also keeps the access
    // below within the text.
    if (i + 1 == format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    const char verb = format[++i];
    // A doubled percent sign is handled before the arguments are looked at, so it uses none up.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // "a %s %s" with the single text "x" gives "a x %!s(MISSING)". The loop goes on, so the rest
    // of the message is kept.
    if (next >= values.size()) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const FormatArg& arg = values[next++];
    // The first error used with %w wins; later ones add their text but do not replace the cause.
    // formatText passes no place for a cause, hence the null check.
    if (verb == 'w' && arg.kind() == FormatArg::Kind::error && cause != nullptr && *cause == nullptr) {
      *cause = &arg.error();
    }
    appendVerb(out, verb, arg);
  }
  // Arguments left over are listed at the end: "%s" with "a" and 5 gives "a%!(EXTRA int=5)".
  if (next < values.size()) {
    out.append("%!(EXTRA ");
    for (std::size_t k = next; k < values.size(); ++k) {
      if (k > next) out.append(", ");
      out.append(typeName(values[k]));
      out.push_back('=');
      appendDefault(out, values[k]);
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace

std::string formatText(std::string_view format, std::initializer_list<FormatArg> args) {
  return formatWithCause(format, args, nullptr);
}

Error errorfText(std::string_view format, std::initializer_list<FormatArg> args) {
  const Error* cause = nullptr;
  std::string message = formatWithCause(format, args, &cause);
  // Without an error under %w the result is a plain error that carries the message alone.
  if (cause == nullptr) return Error(std::move(message));
  return Error(std::move(message), *cause);
}

std::string quoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = decodeRune(text, i);
    // The decoded width moves the loop on, so the index is not advanced in the loop header.
    i += d.width;
    // An invalid sequence is written as a two-digit hex escape instead of being copied, which
    // keeps the quoted text valid UTF-8.
    if (!d.valid) {
      out.append("\\x");
      appendHex(out, d.rune, 2);
      continue;
    }
    const char32_t r = d.rune;
    // Has to come before the printable test, which both characters would pass, leaving them
    // unescaped.
    if (r == U'"' || r == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrintableRune(r)) {
      appendUtf8(out, r);
      continue;
    }
    switch (r) {
      case U'\a': out.append("\\a"); break;
      case U'\b': out.append("\\b"); break;
      case U'\f': out.append("\\f"); break;
      case U'\n': out.append("\\n"); break;
      case U'\r': out.append("\\r"); break;
      case U'\t': out.append("\\t"); break;
      case U'\v': out.append("\\v"); break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out.append("\\x");
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out.append("\\u");
          appendHex(out, r, 4);
        } else {
          out.append("\\U");
          appendHex(out, r, 8);
        }
        break;
    }
  }
  out.push_back('"');
  return out;
}

// Leaves out leading units that are zero and trailing zeros of the fraction. 3723040 ms splits
// into 1 hour, 2 minutes, 3 seconds and 40 ms and gives "1h2m3.04s"; below one second the whole
// value is written in ms, as in "500ms".
std::string durationText(std::chrono::milliseconds duration) {
  long long ms = duration.count();
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out.push_back('-');
    ms = -ms;
  }
  if (ms < 1000) return out + std::to_string(ms) + "ms";
  const long long hours = ms / 3600000;
  const long long minutes = ms / 60000 % 60;
  const long long seconds = ms / 1000 % 60;
  const long long fraction = ms % 1000;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Once hours are shown, the minutes follow even at zero, so a full hour reads "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // Padding to three digits must come before the zeros are cut: 40 becomes "040" and then "04",
    // while cutting first would leave "4" and lose the place value. The fraction is not zero here,
    // so the cutting stops at a digit.
    digits.insert(0, 3 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

}  // namespace launcher
