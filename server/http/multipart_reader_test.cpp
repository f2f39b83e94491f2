#include "http/multipart_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace studio {
namespace {

constexpr std::string_view BOUNDARY = "b0undary";

// What a reader reported, in one text: "[name|file|type]" per part head, the bytes of each part.
struct Seen {
  std::string events;
  std::size_t most_buffered = 0;
  bool stopped = false;
};

// Feeds `body` in pieces of `piece` bytes (0: whole) until the reader refuses; returns what it saw
// and how many bytes it took before refusing (body.size() when it never did).
std::size_t feed_in_pieces(MultipartReader& reader, std::string_view body, std::size_t piece, Seen& seen) {
  std::size_t offset = 0;
  while (offset < body.size()) {
    const std::size_t size = piece == 0 ? body.size() : std::min(piece, body.size() - offset);
    if (!reader.feed(body.substr(offset, size))) return offset + size;
    seen.most_buffered = std::max(seen.most_buffered, reader.buffered_bytes());
    offset += size;
  }
  return body.size();
}

MultipartReader reader_for(Seen& seen, std::string_view boundary = BOUNDARY) {
  return MultipartReader(
      boundary,
      [&seen](const FormPartHead& head) {
        seen.events += "[" + head.name + "|" + head.file_name + "|" + head.content_type + "]";
        return true;
      },
      [&seen](const char* data, std::size_t size) {
        EXPECT_GT(size, 0u);
        seen.events.append(data, size);
        return true;
      });
}

std::string delimiter(std::string_view tail = "\r\n") { return "--" + std::string(BOUNDARY) + std::string(tail); }

TEST(MultipartReader, AFormReadsTheSameInPiecesOfAnySizeWithoutHoldingItsParts) {
  const std::string file(100000, 'f');
  // A preamble and an epilogue are ignored; a part may have no header lines; a file's content
  // may hold most of a delimiter.
  const std::string body = "Vorspann\r\n" + delimiter() + "Content-Disposition: form-data; name=\"name\"\r\n\r\nGroß\r\n" +
                           delimiter() + "\r\nohne Kopf\r\n" + delimiter() +
                           "content-disposition: form-data; name=\"audio\"; filename=\"take.wav\"\r\n"
                           "Content-Type:  audio/wav \r\n\r\n" +
                           file + "\r\n--" + std::string(BOUNDARY.substr(0, 4)) + "\r\n" + delimiter("--") +
                           "\r\nNachspann\r\n" + delimiter();
  const std::string expected =
      "[name||]Groß[||]ohne Kopf[audio|take.wav|audio/wav]" + file + "\r\n--" + std::string(BOUNDARY.substr(0, 4));
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    Seen seen;
    MultipartReader reader = reader_for(seen);
    EXPECT_EQ(feed_in_pieces(reader, body, piece, seen), body.size());
    EXPECT_TRUE(reader.complete());
    // Not EXPECT_EQ: a difference would print the whole file.
    EXPECT_TRUE(seen.events == expected) << seen.events.substr(0, 80) << "... (" << seen.events.size() << " bytes)";
    // Between pieces the reader holds at most an unfinished head or the start of a delimiter.
    if (piece != 0) {
      EXPECT_LT(seen.most_buffered, piece + 128);
    }
  }

  // A long preamble without any delimiter is dropped as it comes, and is no form.
  Seen seen;
  MultipartReader reader = reader_for(seen);
  EXPECT_EQ(feed_in_pieces(reader, std::string(1 << 20, '-'), 4096, seen), std::size_t{1} << 20);
  EXPECT_FALSE(reader.complete());
  EXPECT_FALSE(reader.failed());
  EXPECT_LT(seen.most_buffered, BOUNDARY.size() + 4);
}

TEST(MultipartReader, AMalformedBodyIsRefusedAtTheByteThatShowsIt) {
  const std::string part = delimiter() + "Content-Disposition: form-data; name=\"name\"\r\n\r\nhallo\r\n";
  const std::string rest(10000, 'r');
  const std::string long_head = delimiter() + "X-Lang: " + std::string(MAX_FORM_PART_HEAD_BYTES, 'k');
  const struct {
    const char* what;
    std::string body;
    std::size_t refused_after;  // bytes taken, the refused one included
  } cases[] = {
      {"text after a delimiter", part + "--" + std::string(BOUNDARY) + "Content" + rest, part.size() + 11},
      {"text after the first delimiter", delimiter("x") + rest, 11},
      {"a lone CR after a delimiter", part + delimiter("\rx") + rest, part.size() + 12},
      {"one dash after a delimiter", part + delimiter("-x") + rest, part.size() + 12},
      {"a head beyond the limit", long_head + rest, MAX_FORM_PART_HEAD_BYTES + 4 + 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    MultipartReader reader = reader_for(seen);
    EXPECT_EQ(feed_in_pieces(reader, c.body, 1, seen), c.refused_after);
    EXPECT_TRUE(reader.failed());
    EXPECT_FALSE(reader.feed("\r\n--" + std::string(BOUNDARY) + "--\r\n"));
    EXPECT_EQ(reader.buffered_bytes(), 0u);
  }

  // A boundary RFC 2046 does not allow is refused before anything is read.
  Seen seen;
  EXPECT_TRUE(reader_for(seen, std::string(71, 'b')).failed());
  EXPECT_TRUE(reader_for(seen, "").failed());
  EXPECT_FALSE(reader_for(seen, std::string(70, 'b')).failed());

  // A body that ends inside a part is not complete, though nothing in it was malformed.
  MultipartReader cut = reader_for(seen);
  EXPECT_TRUE(cut.feed(part + "--" + std::string(BOUNDARY)));
  EXPECT_FALSE(cut.complete());
  EXPECT_FALSE(cut.failed());
}

// Uploads are hundreds of megabytes: a part's bytes must reach the receiver straight from the
// piece the transport read, not after a copy into the reader's own buffer. Only the few bytes that
// might start a delimiter at a piece's end are held back and come from the reader.
TEST(MultipartReader, APartsBytesArePassedOnFromThePieceItself) {
  const std::string head = delimiter() + "Content-Disposition: form-data; name=\"audio\"; filename=\"a.wav\"\r\n\r\n";
  const std::string content(300000, 'f');
  const std::string tail = "\r\n" + delimiter("--");
  std::size_t from_piece = 0;
  std::size_t from_elsewhere = 0;
  std::string_view piece;
  MultipartReader reader(
      BOUNDARY, [](const FormPartHead&) { return true; },
      [&](const char* data, std::size_t size) {
        const bool inside = data >= piece.data() && data + size <= piece.data() + piece.size();
        (inside ? from_piece : from_elsewhere) += size;
        return true;
      });
  // The head arrives with the first bytes of the file, as it does from a browser.
  const std::string first = head + content.substr(0, 1000);
  for (const std::string_view next : {std::string_view(first), std::string_view(content).substr(1000, 150000),
                                      std::string_view(content).substr(151000), std::string_view(tail)}) {
    piece = next;
    ASSERT_TRUE(reader.feed(next));
  }
  EXPECT_TRUE(reader.complete());
  EXPECT_EQ(from_piece + from_elsewhere, content.size());
  EXPECT_LE(from_elsewhere, 3 * (delimiter().size() + 2));  // three piece borders
}

TEST(MultipartReader, ACallbackThatDeclinesStopsTheReading) {
  const std::string body = delimiter() + "Content-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(5000, 'a') +
                           "\r\n" + delimiter() + "Content-Disposition: form-data; name=\"b\"\r\n\r\nb\r\n" + delimiter("--");
  for (const bool decline_head : {true, false}) {
    std::size_t heads = 0;
    std::size_t received = 0;
    MultipartReader reader(
        BOUNDARY, [&](const FormPartHead&) { return ++heads < 2 || !decline_head; },
        [&](const char*, std::size_t size) {
          received += size;
          return decline_head;
        });
    EXPECT_FALSE(reader.feed(body));
    EXPECT_TRUE(reader.failed());
    EXPECT_EQ(heads, decline_head ? 2u : 1u);
    EXPECT_EQ(received, 5000u);
  }
}

TEST(MultipartReader, TheDispositionGivesNameAndFileNameAsClientsSendThem) {
  const struct {
    std::string disposition;
    std::string name;
    std::string file_name;
  } cases[] = {
      {R"(form-data; name="audio"; filename="take.wav")", "audio", "take.wav"},
      {R"(FORM-DATA ;FILENAME="x.wav" ; Name=audio)", "audio", "x.wav"},
      {R"(form-data; name="a;b")", "a;b", ""},
      {R"(form-data; name="audio"; filename="Lied "Eins".wav")", "audio", "Lied \"Eins\".wav"},
      {R"(form-data; name="audio"; filename="C:\Users\x\take.wav")", "audio", R"(C:\Users\x\take.wav)"},
      {R"(form-data; name="audio"; filename="")", "audio", ""},
      {R"(form-data; name="audio"; filename*=UTF-8''t%C3%B6n.wav)", "audio", ""},
      {R"(form-data; name="audio"; size; filename="take.wav";)", "audio", "take.wav"},
      {R"(attachment; name="audio")", "", ""},
      {R"(form-data; name="audio)", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    Seen seen;
    MultipartReader reader = reader_for(seen);
    EXPECT_TRUE(reader.feed(delimiter() + "Content-Disposition:" + c.disposition + "\r\n\r\nx\r\n" + delimiter("--")));
    EXPECT_TRUE(reader.complete());
    EXPECT_EQ(seen.events, "[" + c.name + "|" + c.file_name + "|]x");
  }
}

}  // namespace
}  // namespace studio
