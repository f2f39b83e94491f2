#include "launcher-ui-windows/embedded_payload.h"

#include <zlib.h>

#include <limits>

#include "launcher-src/format.h"

namespace launcher {

Result<std::vector<PayloadEntry>> inflatePayload(const PackedPayload& packed, std::string& storage) {
  // zlib counts in uLong, which is 32 bits on Windows.
  constexpr std::uint64_t limit = std::numeric_limits<uLong>::max();
  if (packed.inflatedSize > limit || packed.compressed.size() > limit) {
    return errorf("eingebettete Programmdateien sind zu groß (%d Bytes)", packed.inflatedSize);
  }
  storage.assign(static_cast<std::size_t>(packed.inflatedSize), '\0');
  uLongf inflated = static_cast<uLongf>(packed.inflatedSize);
  // One spare byte in the destination would be needed to notice a longer stream; the stream's own
  // end and its Adler-32 check catch that and any other damage.
  const int code = uncompress(reinterpret_cast<Bytef*>(storage.data()), &inflated,
                              reinterpret_cast<const Bytef*>(packed.compressed.data()),
                              static_cast<uLong>(packed.compressed.size()));
  if (code != Z_OK || inflated != packed.inflatedSize) {
    storage.clear();
    return errorf("eingebettete Programmdateien lassen sich nicht entpacken (zlib %d)", code);
  }
  std::vector<PayloadEntry> entries;
  entries.reserve(packed.entries.size());
  for (const PackedPayloadEntry& entry : packed.entries) {
    if (entry.isDirectory) {
      entries.push_back({entry.path, true, {}});
      continue;
    }
    if (entry.offset > packed.inflatedSize || entry.size > packed.inflatedSize - entry.offset) {
      storage.clear();
      return errorf("eingebettete Programmdatei %q liegt außerhalb der entpackten Daten", entry.path);
    }
    entries.push_back({entry.path, false,
                       std::string_view(storage).substr(static_cast<std::size_t>(entry.offset),
                                                        static_cast<std::size_t>(entry.size))});
  }
  return entries;
}

}  // namespace launcher
