/*
 * Strips a sent file name down in order: path, control characters, then length. A second function
 * reads the extension from a name.
 */
#include "voices/upload_name.h"

#include "core/text.h"

#include <algorithm>

namespace studio {

std::string clean_upload_file_name(std::string_view sent, std::string_view fallback) {
  std::string name(sent);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  std::erase_if(name, [](char c) {
    // Without the unsigned type, bytes of UTF-8 letters could be negative, fall below 0x20 and be
    // deleted with the control characters.
    const auto code = static_cast<unsigned char>(c);
    return code < 0x20 || code == 0x7f;
  });
  name = cut_code_points(name, MAX_UPLOAD_NAME_CHARS);
  return name.empty() ? std::string(fallback) : name;
}

std::string upload_extension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return "";
  return to_lower(file_name.substr(dot));
}

}  // namespace studio
