#pragma once
// UTF-8 (the launcher's text) to UTF-16 (the Windows API's text) and back.

#include <string>
#include <string_view>

namespace launcher {

// Invalid UTF-8 becomes U+FFFD. A NUL character is carried over, so a caller that needs a
// NUL-terminated text must check for it first.
std::wstring toWide(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string toUtf8(std::wstring_view text);

}  // namespace launcher
