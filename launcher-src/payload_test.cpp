/*
 * Tests the walk order and the unpacking on an in-memory platform with Windows paths. The Unpack
 * fixture provides a small payload and an existing target folder; a test adds old files or arms a
 * failure, calls unpack() and checks the message and the files left behind. The platform's
 * mutations list records changes in order, so the sequence of steps can be checked as well as the
 * outcome. Tests that need another payload build their own platform.
 */
#include "launcher-src/payload.h"

#include <gtest/gtest.h>

#include "launcher-src/testing/fake_platform.h"

namespace launcher {
namespace {

using testing::FakeOperation;
using testing::FakePlatform;

// The paths are added out of order. "app-x" and "app.txt" are included because plain text
// comparison would put them between "app" and its contents. The rest follows byte order: "."
// before capitals, capitals before small letters.
TEST(PayloadWalk, DirectoryComesRightBeforeItsContents) {
  FakePlatform platform;
  for (const char* path : {"embedded_payload/app.txt", "embedded_payload/app/static/index.html", "embedded_payload",
                           "embedded_payload/VERSION.txt", "embedded_payload/app", "embedded_payload/app/main",
                           "embedded_payload/app/static", "embedded_payload/.env.example", "embedded_payload/app-x"}) {
    platform.addPayloadFile(path, "");
  }
  std::vector<std::string> order;
  for (const PayloadEntry& entry : payloadInWalkOrder(platform.payload())) order.emplace_back(entry.path);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "embedded_payload", "embedded_payload/.env.example", "embedded_payload/VERSION.txt",
                       "embedded_payload/app", "embedded_payload/app/main", "embedded_payload/app/static",
                       "embedded_payload/app/static/index.html", "embedded_payload/app-x", "embedded_payload/app.txt"}));
}

class Unpack : public ::testing::Test {
 protected:
  Unpack() {
    platform.addPayloadDirectory("embedded_payload");
    platform.addPayloadDirectory("embedded_payload/app");
    // The explicit length 7 keeps the zero byte in the middle, where a C string would end. The
    // literal is split after \x7f because the "E" would otherwise be read as a further hex digit.
    platform.addPayloadFile("embedded_payload/app/main", std::string("\x7f" "ELF\0\x01\xff", 7));
    platform.addPayloadDirectory("embedded_payload/tools");
    // The byte order mark, the UTF-8 umlauts and the CRLF line end would reveal a text conversion
    // on the way to the file.
    platform.addPayloadFile("embedded_payload/tools/start_windows.ps1", "\xef\xbb\xbfWrite-Host 'Grüße'\r\n");
    platform.addPayloadFile("embedded_payload/VERSION.txt", "1.1.5\n");
    platform.addDirectory(target);
  }
  Status unpack() { return extractEmbeddedPayload(context, target); }

  const std::string target = R"(C:\Users\anna\AppData\Local\zivurerored)";
  FakePlatform platform;
  // Has to stay below platform: members are initialised in the order of their declaration, and
  // this one refers to platform.
  LauncherContext context{platform, "1.1.5"};
};

TEST_F(Unpack, WritesEveryFileByteForByteAndTouchesNothingElse) {
  platform.addFile(target + R"(\VERSION.txt)", "1.0.0\n");
  platform.addFile(target + R"(\logs\launcher-exe.log)", "alt");
  platform.addFile(target + R"(\tools\old_script.sh)", "von frueher");
  // Drops what the set-up may have recorded, so that the comparison at the end sees the steps of
  // unpack() alone.
  platform.mutations.clear();

  ASSERT_TRUE(unpack().ok());
  EXPECT_EQ(platform.contentOf(target + R"(\app\main)"), std::string("\x7f" "ELF\0\x01\xff", 7));
  EXPECT_EQ(platform.contentOf(target + R"(\tools\start_windows.ps1)"), "\xef\xbb\xbfWrite-Host 'Grüße'\r\n");
  EXPECT_EQ(platform.contentOf(target + R"(\VERSION.txt)"), "1.1.5\n");
  EXPECT_EQ(platform.contentOf(target + R"(\logs\launcher-exe.log)"), "alt");
  EXPECT_EQ(platform.contentOf(target + R"(\tools\old_script.sh)"), "von frueher") << "no deletion of former files";

  // Each file goes through its temporary name; the old file is deleted before the rename.
  const std::string version = target + R"(\VERSION.txt)";
  // VERSION.txt comes first because "V" sorts before "a", and it is the one payload file with an
  // old copy, hence the single remove. There is a mkdir for app but none for tools, which already
  // exists through old_script.sh.
  const std::vector<std::string> expected = {
      "write " + version + ".nuvrastudiotmp",
      "remove " + version,
      "rename " + version + ".nuvrastudiotmp -> " + version,
      "mkdir " + target + R"(\app)",
      "write " + target + R"(\app\main.nuvrastudiotmp)",
      "rename " + target + R"(\app\main.nuvrastudiotmp -> )" + target + R"(\app\main)",
      "write " + target + R"(\tools\start_windows.ps1.nuvrastudiotmp)",
      "rename " + target + R"(\tools\start_windows.ps1.nuvrastudiotmp -> )" + target + R"(\tools\start_windows.ps1)",
  };
  EXPECT_EQ(platform.mutations, expected);
}

TEST_F(Unpack, UnsafePathsAreRefusedBeforeAnythingIsWrittenForThem) {
  struct Case {
    const char* path;
    const char* quoted;
  };
  // The grounds for refusal differ: "a/../../x" shows its climb only after cleaning, "C:x" and
  // "a:stream" contain a colon, and "embedded_payload/." cleans to the target itself. The second
  // column is the path as %q prints it, in quotes and with doubled backslashes.
  const Case cases[] = {
      {"embedded_payload/..", R"("embedded_payload/..")"},
      {"embedded_payload/../escape.txt", R"("embedded_payload/../escape.txt")"},
      {"embedded_payload/a/../../x", R"("embedded_payload/a/../../x")"},
      {"embedded_payload\\..\\x", R"("embedded_payload\\..\\x")"},
      {"../outside", R"("../outside")"},
      {"embedded_payload/.", R"("embedded_payload/.")"},
      {"embedded_payload/C:/Windows/x", R"("embedded_payload/C:/Windows/x")"},
      {"embedded_payload/\\\\server\\share\\x", R"("embedded_payload/\\\\server\\share\\x")"},
      {"embedded_payload/C:x", R"("embedded_payload/C:x")"},
      {"embedded_payload/a:stream", R"("embedded_payload/a:stream")"},
  };
  for (const Case& c : cases) {
    FakePlatform fresh;
    fresh.addPayloadFile("embedded_payload/aaa.txt", "harmlos");
    fresh.addPayloadFile(c.path, "boese");
    fresh.addDirectory(target);
    fresh.mutations.clear();
    LauncherContext freshContext(fresh, "1.1.5");
    const Status result = extractEmbeddedPayload(freshContext, target);
    ASSERT_FALSE(result.ok()) << c.path;
    EXPECT_EQ(result.error().message(), std::string("Unsicherer eingebetteter Dateipfad: ") + c.quoted);
    // The harmless file may come first in the walk. "embedded_payload\..\x" contains no "/", so it
    // is one long first element that sorts after "embedded_payload", and aaa.txt is written before
    // it is reached. With "embedded_payload/.." the refused entry comes first and the list is
    // empty.
    for (const std::string& change : fresh.mutations) {
      EXPECT_TRUE(change.find(R"(\aaa.txt)") != std::string::npos) << c.path << ": " << change;
    }
  }
}

// The file inside makes a non-empty folder at the script's own path, which removeFile reports as
// an error other than notFound. The temporary copy exists by then, and app\main is finished
// because "app" sorts before "tools".
TEST_F(Unpack, NonEmptyFolderWhereTheFileBelongsFails) {
  const std::string script = target + R"(\tools\start_windows.ps1)";
  platform.addFile(script + R"(\inside.txt)", "");
  const Status result = unpack();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "alte Programmdatei kann nicht ersetzt werden (" + script + "): remove " + script +
                                          ": The directory is not empty.");
  EXPECT_FALSE(platform.isFile(script + ".nuvrastudiotmp")) << "the temporary copy is removed";
  EXPECT_TRUE(platform.isFile(script + R"(\inside.txt)"));
  EXPECT_TRUE(platform.isFile(target + R"(\app\main)")) << "files replaced before the failure stay replaced";
}

// removeFile deletes an empty folder just like a file, so the following rename finds the name
// free.
TEST_F(Unpack, EmptyFolderWhereTheFileBelongsIsReplaced) {
  platform.addDirectory(target + R"(\VERSION.txt)");
  ASSERT_TRUE(unpack().ok());
  EXPECT_EQ(platform.contentOf(target + R"(\VERSION.txt)"), "1.1.5\n");
}

TEST_F(Unpack, WriteAndRenameFailuresNameTheFile) {
  const std::string script = target + R"(\tools\start_windows.ps1)";
  // The failure is tied to the temporary name, yet the expected message names the final path,
  // which is the one a user can recognise.
  platform.failOn(FakeOperation::write, script + ".nuvrastudiotmp", Error("open x: Zugriff verweigert"));
  const Status writeFailure = unpack();
  ASSERT_FALSE(writeFailure.ok());
  EXPECT_EQ(writeFailure.error().message(),
            "temporäre Programmdatei kann nicht geschrieben werden (" + script + "): open x: Zugriff verweigert");

  // A second platform, since the write failure armed above would end the run before any rename.
  // Removing the old file succeeds here, so the rename is the step that fails and has to take the
  // temporary copy away again.
  FakePlatform locked;
  locked.addPayloadFile("embedded_payload/tools/start_windows.ps1", "neu");
  locked.addFile(script, "alt");
  locked.failOn(FakeOperation::rename, script + ".nuvrastudiotmp", Error("rename: Datei wird verwendet"));
  LauncherContext lockedContext(locked);
  const Status result = extractEmbeddedPayload(lockedContext, target);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "neue Programmdatei kann nicht aktiviert werden (" + script + "): rename: Datei wird verwendet");
  EXPECT_FALSE(locked.isFile(script + ".nuvrastudiotmp"));
}

}  // namespace
}  // namespace launcher
