#pragma once
// Windows command lines are one text; the program splits it into arguments itself. These follow
// the rules of the Microsoft C runtime, so that what the launcher writes for a child is read back
// as the same arguments, and its own command line is read as Windows programs read theirs.

#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// The arguments of a whole command line, the program name first. The program name ends at the
// first blank, or at the closing quote when it begins with one, and takes no escapes. In the
// arguments, blanks and tabs outside quotes separate; 2n backslashes before a quote give n
// backslashes and the quote opens or closes a quoted part, 2n+1 give n backslashes and a literal
// quote; inside a quoted part, two quotes give one literal quote; other backslashes are literal.
std::vector<std::string> splitWindowsCommandLine(std::string_view commandLine);

// `argument` written so that splitWindowsCommandLine reads it back unchanged: as it is when it has
// no blank, tab, line break or quote and is not empty, else in quotes with the backslashes before
// a quote (and before the closing quote) doubled and each quote escaped.
std::string quoteWindowsArgument(std::string_view argument);

}  // namespace launcher
