/*
 * Checks the first bytes of a file against the signature that belongs to an extension.
 * is_audio_header runs the same check over a fixed list until one fits, so a format's rule exists
 * in one place.
 */
#include "auth/audio_header.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace studio {
namespace {

// char may be signed, in which case a raw 0xff byte would read as -1 and never equal 0xff.
unsigned char byte_at(std::string_view bytes, std::size_t index) {
  return static_cast<unsigned char>(bytes[index]);
}

// substr stops at the end of the data, so a header shorter than the prefix compares unequal.
bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

}  // namespace

bool audio_header_matches(std::string_view extension, std::string_view header) {
  std::string ext(extension);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string_view h = header.substr(0, 32);
  // Bytes 4 to 7 hold a size that varies and are skipped. The length test comes first because
  // substr(8, 4) throws on fewer than 8 bytes.
  if (ext == ".wav") return h.size() >= 12 && starts_with(h, "RIFF") && h.substr(8, 4) == "WAVE";
  if (ext == ".flac") return starts_with(h, "fLaC");
  if (ext == ".ogg" || ext == ".opus") return starts_with(h, "OggS");
  if (ext == ".webm") return starts_with(h, "\x1a\x45\xdf\xa3");
  if (ext == ".m4a") return h.size() >= 8 && h.substr(4, 4) == "ftyp";
  // The mask 0xf6 keeps the sync and layer bits, and the layer must be 0: 0xf1 gives 0xf0 and
  // fits, while an MP3's 0xfb gives 0xf2 and fails.
  if (ext == ".aac") return h.size() >= 2 && byte_at(h, 0) == 0xff && (byte_at(h, 1) & 0xf6) == 0xf0;
  if (ext == ".mp3") {
    // An ID3 tag, or an MPEG frame sync whose layer bits are not the reserved value 00.
    return starts_with(h, "ID3") ||
           (h.size() >= 2 && byte_at(h, 0) == 0xff && (byte_at(h, 1) & 0xe0) == 0xe0 && (byte_at(h, 1) & 0x06) != 0);
  }
  return false;
}

bool is_audio_header(std::string_view header) {
  // ".opus" needs no entry, since it shares its signature with ".ogg".
  static constexpr std::string_view KNOWN[] = {".wav", ".flac", ".ogg", ".webm", ".m4a", ".aac", ".mp3"};
  return std::any_of(std::begin(KNOWN), std::end(KNOWN),
                     [header](std::string_view extension) { return audio_header_matches(extension, header); });
}

}  // namespace studio
