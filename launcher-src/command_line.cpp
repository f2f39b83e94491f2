/*
 * Splits a Windows command line into arguments and writes a single argument so that the splitter
 * gives it back. The two functions share no state but have to agree on backslashes: the splitter
 * halves a run that stands before a quote, the quoter doubles it. A change to one side needs its
 * counterpart in the other.
 */
#include "launcher-src/command_line.h"

namespace launcher {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> arguments;
  std::size_t i = 0;
  const std::size_t n = line.size();

  std::string program;
  if (i < n && line[i] == '"') {
    for (++i; i < n && line[i] != '"'; ++i) program.push_back(line[i]);
    if (i < n) ++i;
  } else {
    for (; i < n && !isBlank(line[i]); ++i) program.push_back(line[i]);
  }
  // Pushed even when the line is empty, so the result has at least one element.
  arguments.push_back(std::move(program));

  while (true) {
    while (i < n && isBlank(line[i])) ++i;
    if (i >= n) break;
    std::string argument;
    bool quoted = false;
    while (i < n && (quoted || !isBlank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t slashes = 0;
        while (i < n && line[i] == '\\') ++slashes, ++i;
        if (i < n && line[i] == '"') {
          // Five backslashes and a quote give two backslashes and, five being odd, a literal
          // quote. After an even run the quote is left unread and the next pass handles it as a
          // delimiter.
          argument.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            argument.push_back('"');
            ++i;
          }
        } else {
          argument.append(slashes, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          argument.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      argument.push_back(line[i++]);
    }
    // An empty pair of quotes adds no character but still arrives here as an argument.
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::string quoteWindowsArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  std::size_t slashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace launcher
