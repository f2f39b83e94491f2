/*
 * Runs the choice of the install root against an in-memory platform, from recognising a complete
 * project tree to copying the launcher into its folder. A typical case lays out files with
 * addProject and addPayload, builds a LauncherContext over the same FakePlatform and calls one
 * function. It then reads the outcome back from that platform as file contents, recorded
 * mutations, shortcuts, started children and bootstrap log. Failures are planted with failOn for
 * one operation on one path. Cases that inspect the mutations clear them after the set-up, so that
 * only the tested call is counted.
 */
#include "launcher-src/install_root.h"

#include <gtest/gtest.h>

#include "launcher-src/testing/fake_platform.h"

namespace launcher {
namespace {

using testing::FakeOperation;
using testing::FakePlatform;

// The free-standing tests that leave LOCALAPPDATA alone expect installDir, so this must equal the
// folder FakePlatform reports by default. Constants in one file are initialised in order of
// definition, so it must also stay above the three built from it.
const std::string localAppData = R"(C:\Users\anna\AppData\Local)";
const std::string installDir = localAppData + R"(\zivurerored)";
const std::string legacyDir = localAppData + R"(\Velmarant Studio)";
// The file name has to match bootstrapLogName, and the folder the fake's temporary directory.
const std::string bootstrapLogPath = localAppData + R"(\Temp\zivurerored-bootstrap.log)";

// Lays out the files that make `dir` a complete project, with the given wrapper names.
void addProject(FakePlatform& platform, const std::string& dir, const char* wrapperSuffix = "ZIVURERORED") {
  // Each name starts with a backslash, so `dir` must come without a trailing one.
  for (const char* file : {R"(\app\main)", R"(\tools\install_wsl.sh)", R"(\tools\install_windows.ps1)",
                           R"(\tools\diagnose_windows.ps1)", R"(\tools\start_windows.ps1)"}) {
    // The text "alt" marks a file as untouched: after a refresh from the payload app\main reads
    // "server 1.1.5" instead.
    platform.addFile(dir + file, "alt");
  }
  // The three wrappers form one set only when they share a suffix; "VELMARANT" gives
  // INSTALL_VELMARANT.cmd, START_VELMARANT.cmd and DIAGNOSE_VELMARANT.cmd.
  for (const char* wrapper : {"INSTALL_", "START_", "DIAGNOSE_"}) {
    platform.addFile(dir + "\\" + wrapper + wrapperSuffix + ".cmd", "alt");
  }
}

// The version equals the one the tests hand to LauncherContext. The payload has no wrappers or
// scripts, so unpacking it alone does not make a folder that isCompleteProject accepts; a first
// install succeeds all the same.
void addPayload(FakePlatform& platform) {
  platform.addPayloadDirectory("embedded_payload");
  platform.addPayloadDirectory("embedded_payload/app");
  // Unpacking drops the leading "embedded_payload" and turns the slashes, so this entry lands in
  // app\main below the target.
  platform.addPayloadFile("embedded_payload/app/main", "server 1.1.5");
  platform.addPayloadFile("embedded_payload/VERSION.txt", "1.1.5\n");
}

TEST(CompleteProject, RequiredFilesAndOneWrapperSet) {
  struct Case {
    const char* name;
    // A plain function pointer, which the lambdas below convert to only because they capture
    // nothing; the platform and folder therefore arrive as parameters.
    void (*arrange)(FakePlatform&, const std::string&);
    bool complete;
  };
  const Case cases[] = {
      {"current wrapper names", [](FakePlatform& p, const std::string& d) { addProject(p, d); }, true},
      {"former wrapper names only", [](FakePlatform& p, const std::string& d) { addProject(p, d, "VELMARANT"); }, true},
      {"current set broken, former set complete",
       [](FakePlatform& p, const std::string& d) {
         addProject(p, d, "VELMARANT");
         // Of the current set only START_ exists now, so the check must go on to the former names
         // instead of giving up at the first set it finds started.
         p.addFile(d + R"(\START_ZIVURERORED.cmd)", "");
       },
       true},
      {"mixed sets are not a set",
       [](FakePlatform& p, const std::string& d) {
         addProject(p, d);
         (void)p.removeFile(d + R"(\DIAGNOSE_ZIVURERORED.cmd)");
         // INSTALL_, START_ and DIAGNOSE_ are all present again, but two carry the current suffix
         // and one the former, so neither set is whole.
         p.addFile(d + R"(\DIAGNOSE_VELMARANT.cmd)", "");
       },
       false},
      {"wrapper is a folder",
       [](FakePlatform& p, const std::string& d) {
         addProject(p, d);
         (void)p.removeFile(d + R"(\INSTALL_ZIVURERORED.cmd)");
         // The path exists but is no file, which shows that mere existence does not satisfy the
         // check.
         p.addDirectory(d + R"(\INSTALL_ZIVURERORED.cmd)");
       },
       false},
      {"app/main is a folder",
       [](FakePlatform& p, const std::string& d) {
         addProject(p, d);
         (void)p.removeFile(d + R"(\app\main)");
         p.addDirectory(d + R"(\app\main)");
       },
       false},
      {"a required script is missing",
       [](FakePlatform& p, const std::string& d) {
         addProject(p, d);
         (void)p.removeFile(d + R"(\tools\diagnose_windows.ps1)");
       },
       false},
      {"empty folder", [](FakePlatform& p, const std::string& d) { p.addDirectory(d); }, false},
  };
  for (const Case& c : cases) {
    // A platform for each case keeps the files of one layout from completing the next.
    FakePlatform platform;
    c.arrange(platform, R"(C:\p)");
    EXPECT_EQ(isCompleteProject(platform, R"(C:\p)"), c.complete) << c.name;
  }
}

// The launcher's executable lies inside a complete project here, which makes that folder the
// install root whatever LOCALAPPDATA says.
class InstalledCopy : public ::testing::Test {
 protected:
  InstalledCopy() {
    addPayload(platform);
    addProject(platform, root);
    platform.executable = root + R"(\zivurerored.exe)";
    platform.addFile(platform.executable, "MZ installed");
    platform.mutations.clear();
  }
  // Members are constructed in order of declaration, and the constructor body that uses `root` and
  // `platform` runs after all of them.
  const std::string root = R"(D:\Studio\zivurerored)";
  FakePlatform platform;
  // Must stay below `platform`, which it is built from. It works on that same object, so files a
  // test adds later are visible to it.
  LauncherContext context{platform, "1.1.5"};
};

TEST_F(InstalledCopy, NewerTreeIsKeptUntouched) {
  // The line ending must not spoil the comparison: 1.2.0 is read as newer than 1.1.5, and the log
  // line below shows it without CR LF.
  platform.addFile(root + R"(\VERSION.txt)", "1.2.0\r\n");
  platform.mutations.clear();
  const auto resolved = resolveInstallRoot(context);
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  EXPECT_EQ(resolved->path, root);
  // Holds although a bootstrap line was written, so appending to the log is not recorded as a
  // mutation.
  EXPECT_TRUE(platform.mutations.empty());
  EXPECT_EQ(platform.contentOf(root + R"(\app\main)"), "alt");
  EXPECT_EQ(platform.contentOf(bootstrapLogPath),
            "[2025-03-01T14:05:07+01:00] Behalte extern aktualisierten Programmstand 1.2.0; Launcher-Payload ist 1.1.5\r\n");
}

TEST_F(InstalledCopy, SameOlderInvalidOrMissingVersionIsRefreshed) {
  // Only a version that reads as newer protects the tree. An equal one is refreshed too, and so
  // are "1.1" and "Version 2", which do not count as newer.
  for (const char* version : {"1.1.5", "1.0.9", "1.1", "Version 2", ""}) {
    // Used in place of the fixture's platform, since each pass changes the tree and needs the old
    // state back.
    FakePlatform fresh;
    addPayload(fresh);
    addProject(fresh, root);
    fresh.executable = root + R"(\zivurerored.exe)";
    fresh.addFile(fresh.executable, "MZ installed");
    // A version without characters writes no file, which is how the loop covers a missing
    // VERSION.txt.
    if (*version != '\0') fresh.addFile(root + R"(\VERSION.txt)", version);
    LauncherContext freshContext(fresh, "1.1.5");

    const auto resolved = resolveInstallRoot(freshContext);
    ASSERT_TRUE(resolved.ok()) << version;
    EXPECT_EQ(resolved->path, root);
    EXPECT_EQ(fresh.contentOf(root + R"(\app\main)"), "server 1.1.5") << version;
    EXPECT_EQ(fresh.contentOf(root + R"(\VERSION.txt)"), "1.1.5\n") << version;
    EXPECT_EQ(fresh.contentOf(root + R"(\zivurerored.exe)"), "MZ installed") << "the installed copy is not copied";
    EXPECT_FALSE(fresh.isDirectory(installDir)) << "nothing goes to LOCALAPPDATA";
    // No value means the file does not exist: an ordinary refresh leaves no bootstrap line, unlike
    // keeping a newer tree.
    EXPECT_EQ(fresh.contentOf(bootstrapLogPath), std::nullopt);
  }
}

TEST_F(InstalledCopy, UnpackFailureIsWrapped) {
  // Replacing a file deletes the old one before the rename, so a refused delete stops the
  // unpacking at app\main.
  platform.failOn(FakeOperation::remove, root + R"(\app\main)", Error("remove: Zugriff verweigert"));
  const auto resolved = resolveInstallRoot(context);
  ASSERT_FALSE(resolved.ok());
  // The message nests three layers: the refresh failed, which file was concerned, and the
  // platform's own reason.
  EXPECT_EQ(resolved.error().message(),
            "Programmdateien konnten nicht aktualisiert werden: alte Programmdatei kann nicht ersetzt werden (" + root +
                R"(\app\main): remove: Zugriff verweigert)");
}

TEST(FreeStandingCopy, UnpacksIntoLocalAppDataAndCopiesItself) {
  FakePlatform platform;
  addPayload(platform);
  // An older tree in the install folder is refreshed.
  addProject(platform, installDir);
  platform.addFile(installDir + R"(\VERSION.txt)", "1.0.9");
  // Not part of the payload, so the refresh has to leave it as it is.
  platform.addFile(installDir + R"(\logs\launcher-exe.log)", "alte Zeilen");
  LauncherContext context(platform, "1.1.5");

  const auto resolved = resolveInstallRoot(context);
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  EXPECT_EQ(resolved->path, installDir);
  EXPECT_EQ(platform.contentOf(installDir + R"(\VERSION.txt)"), "1.1.5\n");
  // "MZ launcher" is what the fake holds at its default executable path, so this proves that the
  // running launcher was copied.
  EXPECT_EQ(platform.contentOf(installDir + R"(\zivurerored.exe)"), "MZ launcher");
  EXPECT_EQ(platform.contentOf(installDir + R"(\logs\launcher-exe.log)"), "alte Zeilen");
  // The copy is written under this temporary name first; finding it here would mean that the final
  // rename did not happen.
  EXPECT_FALSE(platform.isFile(installDir + R"(\zivurerored.exe.nuvrastudiotmp)"));
  EXPECT_TRUE(platform.shortcuts.empty()) << "not a first install";
}

// After an update in the app the download is older than the installation: it must neither undo
// the update nor strand the launcher staged beside it, so it starts the installed launcher.
TEST(FreeStandingCopy, NewerInstallationIsStartedInsteadOfOverwritten) {
  FakePlatform platform;
  addPayload(platform);
  addProject(platform, installDir);
  platform.addFile(installDir + R"(\VERSION.txt)", "2.1.5\n");
  platform.addFile(installDir + R"(\zivurerored.exe)", "MZ installed 1.1.5");
  platform.addFile(installDir + R"(\zivurerored.exe.update)", "MZ staged 2.1.5");
  // Clears what the set-up recorded before the hand-over begins.
  platform.mutations.clear();
  LauncherContext context(platform, "1.1.5");

  const auto resolved = resolveInstallRoot(context);
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  // Tells the caller that another launcher took over, in contrast to a normal start, where it
  // stays false.
  EXPECT_TRUE(resolved->handedOver);
  EXPECT_EQ(resolved->path, installDir);
  ASSERT_EQ(platform.started.size(), 1u);
  // A detached child outlives this launcher and receives none of its handles.
  EXPECT_TRUE(platform.started[0].detached);
  EXPECT_EQ(platform.started[0].command.program, installDir + R"(\zivurerored.exe)");
  EXPECT_TRUE(platform.started[0].command.arguments.empty());
  EXPECT_EQ(platform.started[0].command.workingDirectory, installDir);
  // The old content proves that nothing was unpacked before the hand-over.
  EXPECT_EQ(platform.contentOf(installDir + R"(\app\main)"), "alt");
  EXPECT_EQ(platform.contentOf(installDir + R"(\zivurerored.exe)"), "MZ installed 1.1.5");
  EXPECT_EQ(platform.contentOf(installDir + R"(\zivurerored.exe.update)"), "MZ staged 2.1.5");
  EXPECT_EQ(platform.contentOf(bootstrapLogPath),
            "[2025-03-01T14:05:07+01:00] Installierter Programmstand 2.1.5 ist neuer als diese EXE (1.1.5); starte den "
            "installierten Launcher " + installDir + "\\zivurerored.exe\r\n");

  FakePlatform broken;
  addPayload(broken);
  addProject(broken, installDir);
  broken.addFile(installDir + R"(\VERSION.txt)", "2.1.5");
  // Its startError makes the attempt to start the installed launcher fail.
  testing::FakeChild unstartable;
  unstartable.startError = Error("start: Zugriff verweigert");
  broken.children.push_back(unstartable);
  LauncherContext brokenContext(broken, "1.1.5");
  const auto refused = resolveInstallRoot(brokenContext);
  ASSERT_FALSE(refused.ok());
  // The refusal names both versions, the reason and the two ways by which the user can start the
  // installed launcher.
  EXPECT_EQ(refused.error().message(),
            "Im Programmordner " + installDir + " ist bereits ZivurErored 2.1.5 installiert, neuer als diese EXE "
            "(1.1.5). Der installierte Launcher konnte nicht gestartet werden: start: Zugriff verweigert. Bitte "
            "starte ZivurErored über das Startmenü oder " + installDir + "\\zivurerored.exe.");
  // A failed hand-over must not fall back to unpacking, which would undo the newer installation.
  EXPECT_EQ(broken.contentOf(installDir + R"(\app\main)"), "alt");
}

TEST(FreeStandingCopy, FirstInstallAddsAStartMenuShortcutAndGoesOnWithoutOne) {
  FakePlatform platform;
  addPayload(platform);
  LauncherContext context(platform, "1.1.5");
  ASSERT_TRUE(resolveInstallRoot(context).ok());
  // One entry holds the name, the target and the working directory, in the order of
  // createStartMenuShortcut's parameters.
  const std::vector<std::vector<std::string>> expected = {
      {"ZivurErored", installDir + R"(\zivurerored.exe)", installDir}};
  EXPECT_EQ(platform.shortcuts, expected);

  FakePlatform failing;
  addPayload(failing);
  // The shortcut is a convenience: its failure becomes a warning in the bootstrap log, and the
  // installation still counts as successful.
  failing.failOn(FakeOperation::shortcut, "ZivurErored", Error("shortcut: Zugriff verweigert"));
  LauncherContext failingContext(failing, "1.1.5");
  const auto resolved = resolveInstallRoot(failingContext);
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  EXPECT_FALSE(resolved->handedOver);
  EXPECT_EQ(failing.contentOf(installDir + R"(\zivurerored.exe)"), "MZ launcher");
  EXPECT_EQ(failing.contentOf(bootstrapLogPath),
            "[2025-03-01T14:05:07+01:00] WARNUNG: Startmenü-Verknüpfung konnte nicht angelegt werden: shortcut: "
            "Zugriff verweigert\r\n");
}

TEST(FreeStandingCopy, BlankOrMissingLocalAppDataFallsBackToTheHomeFolder) {
  // White space only, no characters and an unset variable all have to lead to the same folder.
  for (const std::optional<std::string>& value : {std::optional<std::string>(" \t "), std::optional<std::string>(""),
                                                  std::optional<std::string>()}) {
    FakePlatform platform;
    addPayload(platform);
    platform.home = R"(E:\Profile\anna)";
    if (value) {
      platform.environment["LOCALAPPDATA"] = *value;
    } else {
      platform.environment.erase("LOCALAPPDATA");
    }
    LauncherContext context(platform, "1.1.5");
    const auto resolved = resolveInstallRoot(context);
    ASSERT_TRUE(resolved.ok());
    // The home folder stands in for the missing value with \AppData\Local added, and the product
    // folder comes below that.
    EXPECT_EQ(resolved->path, R"(E:\Profile\anna\AppData\Local\zivurerored)");
    EXPECT_TRUE(platform.isFile(resolved->path + R"(\zivurerored.exe)"));
  }

  // Needs no payload, because the resolution fails before there is a folder to unpack into.
  FakePlatform homeless;
  homeless.environment["LOCALAPPDATA"] = "  ";
  homeless.home.reset();
  LauncherContext context(homeless, "1.1.5");
  const auto resolved = resolveInstallRoot(context);
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error().message(), "%USERPROFILE% is not defined");
}

TEST(FreeStandingCopy, LocalAppDataIsUsedUntrimmed) {
  FakePlatform platform;
  addPayload(platform);
  // Trimming serves only to decide whether the value is blank. The trailing space belongs to the
  // folder name and must survive in the result.
  platform.environment["LOCALAPPDATA"] = R"(C:\Daten\Lokal )";
  LauncherContext context(platform, "1.1.5");
  const auto resolved = resolveInstallRoot(context);
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved->path, R"(C:\Daten\Lokal \zivurerored)");
}

TEST(LegacyFolder, CompleteLegacyFolderIsRenamedAndRefreshed) {
  FakePlatform platform;
  addPayload(platform);
  // A tree with only the former wrapper names counts as complete, which is the condition for
  // renaming it.
  addProject(platform, legacyDir, "VELMARANT");
  // Stands for files the payload does not know; the rename carries them along and the refresh
  // passes them by.
  platform.addFile(legacyDir + R"(\data\meine-lieder.txt)", "Nutzerdaten");
  platform.mutations.clear();
  LauncherContext context(platform, "1.1.5");

  const auto resolved = resolveInstallRoot(context);
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  EXPECT_EQ(resolved->path, installDir);
  // Guards the next line, since front() on an empty vector is undefined.
  ASSERT_FALSE(platform.mutations.empty());
  // The rename must be the first change. Were installDir created or filled earlier, the target
  // would no longer be absent and the legacy folder would stay behind.
  EXPECT_EQ(platform.mutations.front(), "rename " + legacyDir + " -> " + installDir);
  EXPECT_FALSE(platform.isDirectory(legacyDir));
  EXPECT_EQ(platform.contentOf(installDir + R"(\data\meine-lieder.txt)"), "Nutzerdaten");
  EXPECT_EQ(platform.contentOf(installDir + R"(\app\main)"), "server 1.1.5");
}

TEST(LegacyFolder, IsLeftAloneUnlessTheTargetIsKnownToBeAbsent) {
  struct Case {
    const char* name;
    // The lambdas reach installDir and legacyDir without a capture because both live at namespace
    // scope.
    void (*arrange)(FakePlatform&);
  };
  const Case cases[] = {
      {"both folders exist", [](FakePlatform& p) { p.addDirectory(installDir); }},
      {"target status unreadable",
       [](FakePlatform& p) { p.failOn(FakeOperation::status, installDir, Error("CreateFile: Zugriff verweigert")); }},
      {"legacy folder incomplete", [](FakePlatform& p) { (void)p.removeFile(legacyDir + R"(\app\main)"); }},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    addPayload(platform);
    addProject(platform, legacyDir);
    c.arrange(platform);
    // Taken after `arrange`, because the third case itself removes a file from the legacy folder.
    const auto before = platform.pathsBelow(legacyDir);
    LauncherContext context(platform, "1.1.5");
    // Called directly instead of through resolveInstallRoot, so no unpacking mixes into the
    // result.
    const auto prepared = prepareProductInstallDir(context, localAppData);
    ASSERT_TRUE(prepared.ok()) << c.name;
    EXPECT_EQ(*prepared, installDir);
    EXPECT_EQ(platform.pathsBelow(legacyDir), before) << c.name;
    // Leaving the legacy folder alone is no failure: the product folder is made available all the
    // same.
    EXPECT_TRUE(platform.isDirectory(installDir)) << c.name;
  }
}

TEST(LegacyFolder, FailuresStopTheStart) {
  FakePlatform platform;
  addProject(platform, legacyDir);
  // A failed rename ends the start instead of beginning an empty installation beside the old one,
  // whose files are still in place afterwards.
  platform.failOn(FakeOperation::rename, legacyDir, Error("rename: Zugriff verweigert"));
  LauncherContext context(platform, "1.1.5");
  auto prepared = prepareProductInstallDir(context, localAppData);
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().message(),
            "bestehende Installation konnte nicht nach ZivurErored umbenannt werden: rename: Zugriff verweigert");
  EXPECT_TRUE(platform.isFile(legacyDir + R"(\app\main)"));

  FakePlatform blocked;
  // An ordinary file occupies the folder's path, and createDirectories reports that as an error
  // where an existing folder would be success.
  blocked.addFile(installDir, "eine Datei");
  LauncherContext blockedContext(blocked, "1.1.5");
  prepared = prepareProductInstallDir(blockedContext, localAppData);
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().message(),
            "ZivurErored-Installationsordner kann nicht angelegt werden: mkdir " + installDir + ": not a directory");
}

TEST(SameFilePath, IgnoresCaseAndLexicalDifferences) {
  FakePlatform platform;
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Both sides are made absolute and cleaned before the comparison: C:\a\..\b\.\z.exe becomes
  // C:\b\z.exe and then matches C:/B/z.exe. Case is ignored for letters such as Ö as well, and a
  // relative path is completed from the current directory.
  const Case cases[] = {
      {R"(C:\Users\Anna\AppData\Local\ZivurErored\ZIVURERORED.EXE)", R"(c:\users\anna\appdata\local\zivurerored\zivurerored.exe)", true},
      {R"(C:\Users\Jörg\z.exe)", R"(C:\USERS\JÖRG\Z.EXE)", true},
      {R"(C:\a\..\b\.\z.exe)", R"(C:/B/z.exe)", true},
      {R"(Downloads\z.exe)", R"(C:\Users\anna\downloads\Z.exe)", true},
      {R"(C:\a\z.exe)", R"(C:\b\z.exe)", false},
      {R"(C:\a\z.exe)", R"(D:\a\z.exe)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameFilePath(platform, c.a, c.b), c.same) << c.a << " / " << c.b;

  // The two texts are identical, yet the answer is no, because the comparison needs an absolute
  // form of both.
  platform.failOn(FakeOperation::absolute, "x.exe", Error("kein Pfad"));
  EXPECT_FALSE(sameFilePath(platform, "x.exe", "x.exe")) << "a path that cannot be made absolute is never the same";
}

TEST(CopyExecutable, SameFileInOtherCaseCopiesNothing) {
  FakePlatform platform;
  // Differs from the target only in case, so both name one file. Without the check the copy would
  // delete and replace the very file it was read from.
  platform.executable = installDir + R"(\ZivurErored.EXE)";
  platform.addFile(platform.executable, "MZ");
  platform.mutations.clear();
  LauncherContext context(platform);
  ASSERT_TRUE(copyExecutable(context, platform.executable, installDir + R"(\zivurerored.exe)").ok());
  EXPECT_TRUE(platform.mutations.empty());
}

TEST(CopyExecutable, ReplacesTheTargetThroughATemporaryFile) {
  FakePlatform platform;
  platform.addFile(installDir + R"(\zivurerored.exe)", "MZ alt");
  platform.mutations.clear();
  LauncherContext context(platform);
  const std::string target = installDir + R"(\zivurerored.exe)";
  ASSERT_TRUE(copyExecutable(context, platform.executable, target).ok());
  EXPECT_EQ(platform.contentOf(target), "MZ launcher");
  // The order matters: the new content is complete on disk before the old file goes, so a failed
  // write costs nothing.
  EXPECT_EQ(platform.mutations, (std::vector<std::string>{"write " + target + ".nuvrastudiotmp", "remove " + target,
                                                          "rename " + target + ".nuvrastudiotmp -> " + target}));
}

TEST(CopyExecutable, Failures) {
  const std::string target = installDir + R"(\zivurerored.exe)";
  FakePlatform unreadable;
  // The source cannot be read, so the copy fails before it has anything to write.
  unreadable.failOn(FakeOperation::read, unreadable.executable, Error("open: Zugriff verweigert"));
  LauncherContext unreadableContext(unreadable);
  Status copied = copyExecutable(unreadableContext, unreadable.executable, target);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().message(),
            "EXE konnte nicht in den ZivurErored-Programmordner kopiert werden: open: Zugriff verweigert");

  // Another launcher still runs from the install folder: its file cannot be replaced.
  FakePlatform locked;
  locked.addFile(target, "MZ laeuft");
  locked.failOn(FakeOperation::remove, target, Error("remove: Datei wird verwendet"));
  // With both steps refused, the reported error is that of the rename; the failed delete before it
  // does not show in the message.
  locked.failOn(FakeOperation::rename, target + ".nuvrastudiotmp", Error("rename: Zugriff verweigert"));
  LauncherContext lockedContext(locked);
  copied = copyExecutable(lockedContext, locked.executable, target);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().message(), "rename: Zugriff verweigert");
  EXPECT_EQ(locked.contentOf(target), "MZ laeuft");
  // The temporary file is removed after the failure, so no half-finished copy stays beside the old
  // launcher.
  EXPECT_FALSE(locked.isFile(target + ".nuvrastudiotmp"));
}

TEST(EnsurePackageFiles, ChecksTheFileAndTheSystemCmd) {
  FakePlatform platform;
  LauncherContext context(platform);
  // File names passed to ensurePackageFiles are looked up below this folder.
  context.projectRoot = installDir;
  platform.addFile(installDir + R"(\INSTALL_ZIVURERORED.cmd)", "@echo off");
  platform.addDirectory(installDir + R"(\tools)");
  EXPECT_TRUE(ensurePackageFiles(context, "INSTALL_ZIVURERORED.cmd").ok());

  Status checked = ensurePackageFiles(context, "fehlt.cmd");
  ASSERT_FALSE(checked.ok());
  // The text gives the full path and, in brackets, the platform's reason, which repeats the path.
  EXPECT_EQ(checked.error().message(), "Datei fehlt: " + installDir + R"(\fehlt.cmd (CreateFile )" + installDir +
                                           R"(\fehlt.cmd: The system cannot find the file specified.))");
  checked = ensurePackageFiles(context, "tools");
  ASSERT_FALSE(checked.ok());
  // A folder of that name gets a message of its own, distinct from a missing file.
  EXPECT_EQ(checked.error().message(), "Datei erwartet, aber Ordner gefunden: " + installDir + R"(\tools)");

  // A cmd.exe in the project folder or the current directory is never taken for the system's.
  (void)platform.removeFile(R"(C:\Windows\System32\cmd.exe)");
  platform.addFile(installDir + R"(\cmd.exe)", "MZ fremd");
  platform.addFile(platform.currentDirectory + R"(\cmd.exe)", "MZ fremd");
  // The wrapper that passed at the start of the test is still there, so the failure can come only
  // from the search for cmd.exe.
  checked = ensurePackageFiles(context, "INSTALL_ZIVURERORED.cmd");
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message(), "cmd.exe wurde nicht gefunden; ZivurErored muss auf Windows gestartet werden");
}

}  // namespace
}  // namespace launcher
