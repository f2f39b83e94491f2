#include "launcher-src/self_update.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "launcher-src/testing/fake_platform.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testing::FakeChild;
using testing::FakeOperation;
using testing::FakePlatform;

// The paths below build on one another and must stay in this order, since namespace-scope objects
// in one file are initialised from top to bottom. The suffixes are written out instead of taken
// from the header, so changing a header constant makes these tests fail.
const std::string folder = R"(C:\Users\anna\AppData\Local\zivurerored)";
const std::string installed = folder + R"(\zivurerored.exe)";
const std::string staged = installed + ".update";
const std::string stagedVersion = staged + ".version";
const std::string swapFile = installed + ".swap";
const std::string previous = installed + ".previous";
const std::string bootstrapLogPath = R"(C:\Users\anna\AppData\Local\Temp\zivurerored-bootstrap.log)";
// The 90 seconds are part of the literal text and are not computed from swapPatience (90000 ms),
// so a new patience needs this text and the one in applyStagedLauncher changed as well.
const std::string lockedText =
    "die bisherige EXE ist noch gesperrt; das Update konnte innerhalb von 90 Sekunden nicht aktiviert werden";

// An executable of `size` bytes that begins with `header` and is told apart by `fill`.
std::string executableBytes(char fill, std::size_t size = 4096, std::string_view header = "MZ") {
  std::string bytes(size, fill);
  // Overwrites the first bytes instead of inserting, so the total length stays `size`: 4096 with
  // "MZ" gives 2 header bytes and 4094 fill bytes. The size limits tested below depend on that.
  bytes.replace(0, header.size(), header);
  return bytes;
}

// The two differ in fill and length, so a content check tells which launcher ended up where. The
// new one has exactly 4096 bytes, the smallest size looksLikeExecutable accepts.
const std::string oldLauncher = executableBytes('o', 5000);
const std::string newLauncher = executableBytes('n');

// A log that was never written reads as an empty string, so comparing with "" checks that nothing
// was logged.
std::string bootstrapLog(const FakePlatform& platform) { return platform.contentOf(bootstrapLogPath).value_or(""); }

// An installed launcher of release 1.1.5 whose tree an update brought to 1.2.0, with the new
// launcher staged beside it.
struct StagedUpdate {
  // Must be declared before `context`, which is built from it; members are initialised in
  // declaration order.
  FakePlatform platform;
  LauncherContext context{platform, "1.1.5"};
  StagedUpdate() {
    platform.executable = installed;
    platform.addFile(installed, oldLauncher);
    platform.addFile(folder + R"(\VERSION.txt)", "1.2.0\n");
    platform.addFile(staged, newLauncher);
    platform.addFile(stagedVersion, "1.2.0");
    platform.mutations.clear();
  }
};

// The successful hand-over: tree and staged version are both 1.2.0, the running launcher is 1.1.5,
// and the staged file passes the size and header check.
TEST(ScheduleStagedLauncherUpdate, StartsTheStagedLauncherAsDetachedHelper) {
  StagedUpdate update;
  // Replaces the plain version text with one that has a leading space and a line ending. Without
  // trimming, it would not equal the tree's version and the update would be refused.
  update.platform.addFile(stagedVersion, " 1.2.0\r\n");
  ASSERT_TRUE(scheduleStagedLauncherUpdate(update.context));

  ASSERT_EQ(update.platform.started.size(), 1u);
  const auto& helper = update.platform.started[0];
  EXPECT_TRUE(helper.detached);
  EXPECT_EQ(helper.command.program, staged);
  // The second argument is the installed path without a suffix; applyStagedLauncher takes it as
  // its target and appends ".update" itself.
  EXPECT_EQ(helper.command.arguments, (std::vector<std::string>{"--apply-staged-launcher", installed}));
  EXPECT_EQ(helper.command.workingDirectory, folder);
  EXPECT_FALSE(helper.command.hidden);
  EXPECT_EQ(bootstrapLog(update.platform),
            "[2025-03-01T14:05:07+01:00] Launcher-Update 1.2.0 wird vor dem normalen Start aktiviert\r\n");
  // The helper does the rest; nothing is touched before it runs.
  EXPECT_TRUE(update.platform.mutations.empty());
}

// Rejection has to be silent and without side effects, because the launcher then carries on with
// its normal start: no process, no file change, no log line.
TEST(ScheduleStagedLauncherUpdate, IgnoresStagedFilesThatDoNotDescribeANewerPlausibleLauncher) {
  struct Case {
    const char* name;
    std::optional<std::string> versionFile;
    std::optional<std::string> treeVersion;
    std::optional<std::string> stagedBytes;  // empty: no staged launcher; nullopt: a folder in its place
    std::string ownVersion = "1.1.5";
  };
  // Equal versions fail because compareVersions must return exactly 1. The tree must match the
  // staged version as well, so staged 1.2.0 over a tree at 1.1.5 is refused although it is newer
  // than the launcher. The file of 4095 bytes misses the minimum by one, while the "PK" file of
  // 8192 bytes passes the size check and fails on its header.
  const Case cases[] = {
      {"no staged version file", std::nullopt, "1.2.0", newLauncher},
      {"same version as the running launcher", "1.1.5", "1.1.5", newLauncher},
      {"older than the running launcher", "1.1.4", "1.1.4", newLauncher},
      {"not a version", "1.2", "1.2", newLauncher},
      {"tree not yet updated", "1.2.0", "1.1.5", newLauncher},
      {"tree without VERSION.txt", "1.2.0", std::nullopt, newLauncher},
      {"tree version differs in a part", "1.2.0", "1.2.00", newLauncher},
      {"staged launcher missing", "1.2.0", "1.2.0", ""},
      {"staged launcher one byte short", "1.2.0", "1.2.0", executableBytes('n', 4095)},
      {"staged file without MZ", "1.2.0", "1.2.0", executableBytes('n', 8192, "PK")},
      {"staged launcher is a folder", "1.2.0", "1.2.0", std::nullopt},
      {"running launcher already newer", "1.2.0", "1.2.0", newLauncher, "1.3.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.executable = installed;
    platform.addFile(installed, oldLauncher);
    if (c.versionFile) platform.addFile(stagedVersion, *c.versionFile);
    if (c.treeVersion) platform.addFile(folder + R"(\VERSION.txt)", *c.treeVersion);
    // Three states share one optional: nullopt creates a folder, an empty string creates nothing,
    // and other text becomes the file's content.
    if (!c.stagedBytes) {
      platform.addDirectory(staged);
    } else if (!c.stagedBytes->empty()) {
      platform.addFile(staged, *c.stagedBytes);
    }
    platform.mutations.clear();
    LauncherContext context(platform, c.ownVersion);

    EXPECT_FALSE(scheduleStagedLauncherUpdate(context));
    EXPECT_TRUE(platform.started.empty());
    EXPECT_TRUE(platform.mutations.empty());
    EXPECT_EQ(bootstrapLog(platform), "");
  }
}

TEST(ScheduleStagedLauncherUpdate, HelperThatCannotStartIsLoggedAndTheNormalRunFollows) {
  StagedUpdate update;
  // Queues the outcome of the next process start, so the failure occurs after all checks on the
  // staged files have passed.
  update.platform.children.push_back(FakeChild::failingToStart(Error("start " + staged + ": Zugriff verweigert")));
  EXPECT_FALSE(scheduleStagedLauncherUpdate(update.context));
  EXPECT_EQ(bootstrapLog(update.platform),
            "[2025-03-01T14:05:07+01:00] Konnte Launcher-Update-Helfer nicht starten: start " + staged +
                ": Zugriff verweigert\r\n");
  // The version file survives a failed start, so the next start of the launcher can try the
  // hand-over again.
  EXPECT_TRUE(update.platform.isFile(stagedVersion));
}

// The update helper: the same installation, seen from the staged launcher it runs from.
struct Helper : StagedUpdate {
  // Runs after the StagedUpdate constructor and overrides the executable path set there. The pause
  // hook captures `this`, so a Helper must not be copied or moved once built.
  Helper() {
    // Windows paths ignore letter case; the helper's own path may be spelt otherwise than the target.
    platform.executable = R"(C:\Users\Anna\AppData\Local\ZivurErored\ZIVURERORED.EXE.update)";
    // A leftover from an earlier update occupies the backup name; the swap has to remove it before
    // the installed launcher can move there.
    platform.addFile(previous, "launcher before the last update");
    platform.mutations.clear();
    began = platform.steady;
    platform.afterSleep = [this] { launcherDuringPauses.push_back(platform.isFile(installed)); };
  }
  // Makes renames of `from` fail until `elapsed` has passed since the helper began.
  void renameFailsUntil(const std::string& from, std::chrono::milliseconds elapsed) {
    // Failures go by the source path: blocking `previous` stops the undo, but moving the installed
    // launcher to `previous` still works.
    platform.failOn(FakeOperation::rename, from, Error("rename " + from + ": The process cannot access the file."));
    // Keeps the hook already set and calls it first, so the pause recorder and several blocked
    // paths work together. Blocks are lifted only during a pause: with 2 s and pauses of 500 ms,
    // the attempts at 0, 0.5, 1 and 1.5 s fail and the one at 2 s succeeds. Even an `elapsed` of
    // zero would fail the first attempt.
    auto earlier = platform.afterSleep;
    platform.afterSleep = [this, from, elapsed, earlier] {
      if (earlier) earlier();
      if (platform.steady - began >= elapsed) platform.stopFailing(FakeOperation::rename, from);
    };
  }
  std::chrono::milliseconds began{};
  // Whether a launcher was in place during each pause between two attempts.
  std::vector<bool> launcherDuringPauses;
};

TEST(ApplyStagedLauncher, SwapsOnceTheOldLauncherHasEndedAndStartsTheNewOne) {
  Helper helper;
  // The old launcher ends after 2 s; until then its file cannot be renamed.
  helper.renameFailsUntil(installed, 2s);

  const Status applied = applyStagedLauncher(helper.context, installed);

  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(helper.platform.steady - helper.began, 2s);
  EXPECT_EQ(helper.platform.sleeps, (std::vector<std::chrono::milliseconds>(4, 500ms)));
  // The blocked rename is the one that moves the installed launcher away, so the target stays in
  // place through all four pauses.
  EXPECT_EQ(helper.launcherDuringPauses, std::vector<bool>(4, true));
  EXPECT_EQ(helper.platform.contentOf(installed), newLauncher);
  EXPECT_EQ(helper.platform.contentOf(previous), oldLauncher);
  EXPECT_FALSE(helper.platform.isFile(swapFile));
  // This removal is what ends the update: scheduleStagedLauncherUpdate stops at a missing version
  // file, even where the staged executable itself could not be deleted.
  EXPECT_FALSE(helper.platform.isFile(stagedVersion));
  EXPECT_FALSE(helper.platform.isFile(staged));
  ASSERT_EQ(helper.platform.started.size(), 1u);
  const auto& next = helper.platform.started[0];
  EXPECT_TRUE(next.detached);
  EXPECT_EQ(next.command.program, installed);
  // Without the helper argument the new launcher starts normally instead of trying to apply an
  // update again.
  EXPECT_TRUE(next.command.arguments.empty());
  EXPECT_EQ(next.command.workingDirectory, folder);
  EXPECT_FALSE(next.command.hidden);
}

// These failures all come before the swap loop, so the old launcher keeps its content and the
// version file remains for another try.
TEST(ApplyStagedLauncher, RefusesBeforeTouchingTheInstalledLauncher) {
  struct Case {
    const char* name;
    std::string target;
    std::function<void(FakePlatform&)> arrange;
    std::string error;
  };
  // The rows follow the order of the checks: target, own path, reading, plausibility, writing the
  // swap file. For the other installation, the target plus ".update" is not the file the helper
  // runs from, so it is refused before anything is read.
  const Case cases[] = {
      {"no target", "", nullptr, "Zielpfad fuer Launcher-Update fehlt"},
      {"blank target", " \t", nullptr, "Zielpfad fuer Launcher-Update fehlt"},
      {"started from a copy", installed,
       [](FakePlatform& p) { p.executable = R"(C:\Users\anna\Downloads\zivurerored.exe)"; },
       "Update-Helfer wurde nicht aus der erwarteten Staging-EXE gestartet"},
      {"started as the installed launcher", installed, [](FakePlatform& p) { p.executable = installed; },
       "Update-Helfer wurde nicht aus der erwarteten Staging-EXE gestartet"},
      {"target of another installation", R"(C:\Programme\zivurerored.exe)", nullptr,
       "Update-Helfer wurde nicht aus der erwarteten Staging-EXE gestartet"},
      {"staged launcher unreadable", installed,
       [](FakePlatform& p) { p.failOn(FakeOperation::read, staged, Error("open: Zugriff verweigert")); },
       "bereitgestellte EXE kann nicht gelesen werden: open: Zugriff verweigert"},
      {"staged launcher one byte short", installed,
       [](FakePlatform& p) { p.addFile(staged, executableBytes('n', 4095)); },
       "bereitgestellte EXE ist ungueltig"},
      {"staged file without MZ", installed,
       [](FakePlatform& p) { p.addFile(staged, executableBytes('n', 8192, "ZM")); },
       "bereitgestellte EXE ist ungueltig"},
      {"swap file cannot be written", installed,
       [](FakePlatform& p) { p.failOn(FakeOperation::write, swapFile, Error("open: Datentraeger voll")); },
       "neue EXE kann nicht vorbereitet werden: open: Datentraeger voll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Helper helper;
    // Rows with nullptr hold an empty function, which tests false here; calling it would throw.
    if (c.arrange) c.arrange(helper.platform);
    helper.platform.mutations.clear();

    const Status applied = applyStagedLauncher(helper.context, c.target);

    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error().message(), c.error);
    // Holds for the failed write too, since the record lists only operations that succeeded.
    EXPECT_TRUE(helper.platform.mutations.empty());
    EXPECT_EQ(helper.platform.contentOf(installed), oldLauncher);
    EXPECT_TRUE(helper.platform.isFile(stagedVersion));
    EXPECT_TRUE(helper.platform.started.empty());
  }
}

// The attempts at 0 and 0.5 s move the old launcher aside, fail to move the swap file in and move
// the old one back before sleeping. Both recorded pauses therefore see a launcher, and the attempt
// at 1 s succeeds.
TEST(ApplyStagedLauncher, FailedSwapIsUndoneBeforeThePause) {
  Helper helper;
  helper.renameFailsUntil(swapFile, 1s);

  const Status applied = applyStagedLauncher(helper.context, installed);

  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(helper.launcherDuringPauses, (std::vector<bool>{true, true}));
  EXPECT_EQ(helper.platform.contentOf(installed), newLauncher);
  EXPECT_EQ(helper.platform.contentOf(previous), oldLauncher);
}

// After the failed undo, `previous` is the only copy of the old launcher. The next round has to
// restore it before its usual removal of `previous`, or that copy would be lost.
TEST(ApplyStagedLauncher, FailedUndoIsRetriedBeforeTheOldLauncherCouldBeDeleted) {
  Helper helper;
  // The first swap fails after the old launcher was moved aside, and so does moving it back.
  helper.renameFailsUntil(swapFile, 500ms);
  helper.renameFailsUntil(previous, 500ms);

  const Status applied = applyStagedLauncher(helper.context, installed);

  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(helper.platform.contentOf(installed), newLauncher);
  EXPECT_EQ(helper.platform.contentOf(previous), oldLauncher);
  // The first round contributes the write, the removal and the first rename; its two failed
  // renames are absent. The second round starts with the restoring rename, and its removal of
  // `previous` leaves no entry because the file has just been moved away.
  EXPECT_EQ(helper.platform.mutations, (std::vector<std::string>{
                                           "write " + swapFile,
                                           "remove " + previous,
                                           "rename " + installed + " -> " + previous,
                                           "rename " + previous + " -> " + installed,
                                           "rename " + installed + " -> " + previous,
                                           "rename " + swapFile + " -> " + installed,
                                           "remove " + staged,
                                           "remove " + stagedVersion,
                                       }));
}

// After 90 s the helper gives up, and whatever happened in between, a launcher is in place and
// the staged files stay for the next start.
TEST(ApplyStagedLauncher, GivingUpLeavesALauncherInPlace) {
  struct Case {
    const char* name;
    std::vector<std::string> failUntilGivingUp;  // renames from these paths fail for 90 s
    std::vector<std::string> failAlways;
    std::string launcherLeft;
  };
  const Case cases[] = {
      {"the old launcher never lets go", {}, {installed}, oldLauncher},
      {"the swap and its undo keep failing", {previous}, {swapFile}, oldLauncher},
      {"the old launcher cannot be moved back", {swapFile}, {previous}, newLauncher},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Helper helper;
    for (const std::string& from : c.failUntilGivingUp) helper.renameFailsUntil(from, 90s);
    for (const std::string& from : c.failAlways) {
      helper.platform.failOn(FakeOperation::rename, from, Error("rename " + from + ": Zugriff verweigert"));
    }

    const Status applied = applyStagedLauncher(helper.context, installed);

    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error().message(), lockedText);
    EXPECT_EQ(helper.platform.steady - helper.began, 90s);
    EXPECT_EQ(helper.platform.contentOf(installed), c.launcherLeft);
    EXPECT_FALSE(helper.platform.isFile(swapFile));
    EXPECT_TRUE(helper.platform.isFile(staged));
    EXPECT_TRUE(helper.platform.isFile(stagedVersion));
    // The user's start is not lost: the launcher left in place runs, told to say why once.
    ASSERT_EQ(helper.platform.started.size(), 1u);
    EXPECT_TRUE(helper.platform.started[0].detached);
    EXPECT_EQ(helper.platform.started[0].command.program, installed);
    EXPECT_EQ(helper.platform.started[0].command.arguments, std::vector<std::string>{"--staged-launcher-blocked"});
    EXPECT_EQ(helper.platform.started[0].command.workingDirectory, folder);
  }
}

TEST(ApplyStagedLauncher, ALockThatLastsIsToldOnlyOnceAndASwapClearsTheNote) {
  Helper blocked;
  blocked.platform.failOn(FakeOperation::rename, installed, Error("rename: Zugriff verweigert"));
  ASSERT_FALSE(applyStagedLauncher(blocked.context, installed).ok());
  ASSERT_FALSE(applyStagedLauncher(blocked.context, installed).ok());
  ASSERT_EQ(blocked.platform.started.size(), 2u);
  EXPECT_EQ(blocked.platform.started[1].command.arguments, std::vector<std::string>{"--skip-staged-launcher"});

  Helper later;
  later.platform.addFile(staged + ".blocked", "");
  ASSERT_TRUE(applyStagedLauncher(later.context, installed).ok());
  EXPECT_FALSE(later.platform.isFile(staged + ".blocked"));

  Helper unstartable;
  unstartable.platform.failOn(FakeOperation::rename, installed, Error("rename: Zugriff verweigert"));
  unstartable.platform.children.push_back(FakeChild::failingToStart(Error("start: Zugriff verweigert")));
  const Status applied = applyStagedLauncher(unstartable.context, installed);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().message(),
            lockedText + "; die bisherige EXE konnte nicht gestartet werden: start: Zugriff verweigert");
}

TEST(ReportBlockedLauncherUpdate, SaysWhatHappenedAndThatTheOldVersionRuns) {
  FakePlatform platform;
  LauncherContext context(platform);
  reportBlockedLauncherUpdate(context);
  ASSERT_EQ(platform.messageBoxes.size(), 1u);
  EXPECT_EQ(platform.messageBoxes[0].flags, messageBoxInfoOk);
  EXPECT_EQ(platform.messageBoxes[0].title, "ZivurErored-Update noch nicht aktiv");
  EXPECT_NE(platform.messageBoxes[0].text.value_or("").find("startet jetzt mit der bisherigen Version"), std::string::npos);
}

// A failed start does not roll the swap back. The version file is deleted before the start is
// tried, so the next manual start runs the new launcher without another hand-over.
TEST(ApplyStagedLauncher, NewLauncherThatCannotStartIsReportedButStaysInstalled) {
  Helper helper;
  helper.platform.children.push_back(FakeChild::failingToStart(Error("start " + installed + ": Zugriff verweigert")));

  const Status applied = applyStagedLauncher(helper.context, installed);

  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().message(),
            "neuer Launcher wurde installiert, konnte aber nicht automatisch gestartet werden: start " + installed +
                ": Zugriff verweigert");
  EXPECT_EQ(helper.platform.contentOf(installed), newLauncher);
  EXPECT_EQ(helper.platform.contentOf(previous), oldLauncher);
  EXPECT_FALSE(helper.platform.isFile(stagedVersion));
}

}  // namespace
}  // namespace launcher
