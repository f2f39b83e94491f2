#pragma once
// The product tree compiled into the executable. The build packs the files, in lexical path order,
// into one zlib stream (cmake/embed-payload.cmake, cmake/pack-payload.py); the launcher inflates it
// once at its start.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher-src/platform.h"
#include "launcher-src/result.h"

namespace launcher {

// One folder or file of the packed tree; a file's bytes lie at `offset` in the inflated stream.
struct PackedPayloadEntry {
  std::string_view path;
  bool isDirectory = false;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct PackedPayload {
  std::string_view compressed;
  std::uint64_t inflatedSize = 0;
  std::span<const PackedPayloadEntry> entries;
};

// Inflates the stream into `storage` and lists the tree with each file's bytes inside `storage`,
// which must outlive the list. A stream that does not inflate to exactly `inflatedSize` bytes, or
// an entry outside it, is an error: the executable is damaged.
Result<std::vector<PayloadEntry>> inflatePayload(const PackedPayload& packed, std::string& storage);

}  // namespace launcher

// Generated with the executable: the packed product tree.
launcher::PackedPayload embeddedPackedPayload();
