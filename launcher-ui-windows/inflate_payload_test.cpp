// Inflating the packed product tree, with streams made by zlib here.
#include "launcher-ui-windows/embedded_payload.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace launcher {
namespace {

std::string deflated(const std::string& bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                      static_cast<uLong>(bytes.size()), 9),
            Z_OK);
  out.resize(size);
  return out;
}

const std::string inflatedBytes = "server bytes\n1.1.5\n";
const PackedPayloadEntry tree[] = {
    {"embedded_payload", true, 0, 0},
    {"embedded_payload/app", true, 0, 0},
    {"embedded_payload/app/main", false, 0, 13},
    {"embedded_payload/VERSION.txt", false, 13, 6},
    {"embedded_payload/empty", false, 19, 0},
};

TEST(EmbeddedPayload, InflatesEachFileToItsBytes) {
  const std::string stream = deflated(inflatedBytes);
  std::string storage;
  const auto entries = inflatePayload({stream, inflatedBytes.size(), tree}, storage);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  ASSERT_EQ(entries->size(), 5u);
  EXPECT_EQ((*entries)[1].path, "embedded_payload/app");
  EXPECT_TRUE((*entries)[1].isDirectory);
  EXPECT_EQ((*entries)[2].bytes, "server bytes\n");
  EXPECT_EQ((*entries)[3].bytes, "1.1.5\n");
  EXPECT_FALSE((*entries)[4].isDirectory);
  EXPECT_TRUE((*entries)[4].bytes.empty());
}

TEST(EmbeddedPayload, ADamagedExecutableIsAnErrorNotAShortTree) {
  const std::string stream = deflated(inflatedBytes);
  std::string flipped = stream;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  const PackedPayloadEntry outside[] = {{"embedded_payload/app/main", false, 10, 10}};
  struct Case {
    const char* name;
    PackedPayload packed;
    const char* message;
  } cases[] = {
      {"truncated stream", {std::string_view(stream).substr(0, stream.size() - 6), inflatedBytes.size(), tree},
       "eingebettete Programmdateien lassen sich nicht entpacken"},
      {"changed byte", {flipped, inflatedBytes.size(), tree}, "eingebettete Programmdateien lassen sich nicht entpacken"},
      {"longer than announced", {stream, inflatedBytes.size() - 1, tree},
       "eingebettete Programmdateien lassen sich nicht entpacken"},
      {"shorter than announced", {stream, inflatedBytes.size() + 1, tree},
       "eingebettete Programmdateien lassen sich nicht entpacken"},
      {"entry outside the stream", {stream, inflatedBytes.size(), outside},
       "eingebettete Programmdatei \"embedded_payload/app/main\" liegt außerhalb der entpackten Daten"},
  };
  for (const Case& c : cases) {
    std::string storage;
    const auto entries = inflatePayload(c.packed, storage);
    ASSERT_FALSE(entries.ok()) << c.name;
    EXPECT_EQ(entries.error().message().rfind(c.message, 0), 0u) << c.name << ": " << entries.error().message();
    EXPECT_TRUE(storage.empty()) << c.name;
  }
}

}  // namespace
}  // namespace launcher
