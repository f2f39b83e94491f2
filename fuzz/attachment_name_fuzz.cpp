// Download names: the Content-Disposition value made from a song or album title never carries a
// byte that could end or split the header, and it names exactly the title it was made from.

#include "fuzz/fuzz_input.h"
#include "library/stored_file.h"

#include <string>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The file name a browser reads from either form of the value, or "\x01" when it is neither.
std::string decoded_name(const std::string& value) {
  const std::string plain = "attachment; filename=\"";
  const std::string extended = "attachment; filename*=utf-8''";
  if (value.rfind(plain, 0) == 0 && value.size() > plain.size() && value.back() == '"') {
    return value.substr(plain.size(), value.size() - plain.size() - 1);
  }
  if (value.rfind(extended, 0) != 0) return "\x01";
  std::string name;
  for (std::size_t i = extended.size(); i < value.size(); ++i) {
    if (value[i] != '%') {
      name += value[i];
      continue;
    }
    if (i + 2 >= value.size() || hex_value(value[i + 1]) < 0 || hex_value(value[i + 2]) < 0) return "\x01";
    name += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
    i += 2;
  }
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::string value = studio::attachment_disposition(name);
  for (const char c : value) {
    FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f);
  }
  FUZZ_CHECK(decoded_name(value) == name);
  return 0;
}
