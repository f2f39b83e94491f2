#include "launcher-ui-other/other_platform.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "launcher-src/install_root.h"
#include "launcher-src/log.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using studio::testing::read_file;
using studio::testing::TempDir;
using studio::testing::write_file;

// Paths go to the platform as strings under base, while the checks use dir / ..., so that a result
// is confirmed by other means than the platform's own calls.
TEST(OtherPlatform, FileOperationsFollowTheLauncherContract) {
  TempDir dir;
  OtherPlatform platform;
  const std::string base = dir.path().string();

  const auto missing = platform.fileStatus(base + "/nichts");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorCode::notFound));
  EXPECT_TRUE(platform.removeFile(base + "/nichts").error().is(ErrorCode::notFound));

  ASSERT_TRUE(platform.createDirectories(base + "/a/b/c").ok());
  ASSERT_TRUE(platform.createDirectories(base + "/a/b/c").ok()) << "an existing folder is fine";
  write_file(dir / "datei", "x");
  // Two ways a file can block the call: as a parent in the path, and as the last part itself.
  EXPECT_FALSE(platform.createDirectories(base + "/datei/unter").ok());
  EXPECT_FALSE(platform.createDirectories(base + "/datei").ok()) << "a file where the folder belongs";

  // Delete removes files and empty folders, never a folder with contents.
  write_file(dir / "a/b/c/inhalt", "x");
  EXPECT_FALSE(platform.removeFile(base + "/a/b/c").ok());
  ASSERT_TRUE(platform.removeFile(base + "/a/b/c/inhalt").ok());
  ASSERT_TRUE(platform.removeFile(base + "/a/b/c").ok());
  EXPECT_FALSE(fs::exists(dir / "a/b/c"));

  // Rename replaces an existing file.
  write_file(dir / "neu", "neu");
  ASSERT_TRUE(platform.renameFile(base + "/neu", base + "/datei").ok());
  EXPECT_EQ(read_file(dir / "datei"), "neu");

  // The length 4 is given because the bytes begin with a zero, which would otherwise end the
  // literal at once. Zero, 0xff and CR LF have to come back without any translation.
  ASSERT_TRUE(platform.writeFile(base + "/bytes", std::string("\0\xff\r\n", 4)).ok());
  EXPECT_EQ(*platform.readFile(base + "/bytes"), std::string("\0\xff\r\n", 4));
  EXPECT_FALSE(platform.readFile(base + "/a").ok()) << "a folder is not a file";

  auto log = platform.openAppend(base + "/log.txt");
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE((*log)->write("eins\r\n").ok());
  // The second handle is opened while the first is still open, and its line has to land behind the
  // existing one instead of replacing it.
  auto again = platform.openAppend(base + "/log.txt");
  ASSERT_TRUE((*again)->write("zwei\r\n").ok());
  EXPECT_EQ(read_file(dir / "log.txt"), "eins\r\nzwei\r\n");
}

TEST(OtherPlatform, SystemProgramsComeOnlyFromTheSystemFolders) {
  TempDir dir;
  write_file(dir / "system/cmd.exe", "#!/bin/sh\n");
  write_file(dir / "cwd/wsl.exe", "#!/bin/sh\n");
  // Both files are made executable, so a failed lookup of wsl.exe can't be blamed on its
  // permissions.
  fs::permissions(dir / "system/cmd.exe", fs::perms::owner_all);
  fs::permissions(dir / "cwd/wsl.exe", fs::perms::owner_all);
  OtherPlatform platform({{(dir / "system").string()}, {}});
  // The current directory belongs to the whole process. The checks in between are EXPECT, which
  // carry on after a failure, so that the restoring line is still reached.
  const fs::path previous = fs::current_path();
  fs::current_path(dir / "cwd");
  EXPECT_EQ(*platform.systemProgramPath("cmd.exe"), (dir / "system/cmd.exe").string());
  EXPECT_FALSE(platform.systemProgramPath("wsl.exe").ok()) << "the current directory is never searched";
  fs::current_path(previous);
}

// The update helper and the new launcher are started this way: the call returns while the child
// still runs (it waits for a file the test makes only afterwards), and the child keeps its
// arguments and working directory.
TEST(OtherPlatform, DetachedChildRunsOnWithoutBeingWaitedFor) {
  TempDir dir;
  fs::create_directories(dir / "arbeits ordner");
  OtherPlatform platform;
  ProcessCommand command;
  command.program = "/bin/sh";
  // The loop gives up after 400 rounds of 0.05 s, about 20 s, so the child ends even if the file
  // never appears. The word after the script becomes $0, and it is appended behind the line from
  // pwd.
  command.arguments = {"-c", "i=0; while [ ! -e ../go ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; "
                                     "pwd > ../out; printf %s \"$0\" >> ../out",
                       "zweites Argument"};
  command.workingDirectory = (dir / "arbeits ordner").string();
  ASSERT_TRUE(platform.startDetached(command).ok());

  write_file(dir / "go", "");
  // The file exists as soon as pwd has written its line, so the existence alone proves too little;
  // the last word of the argument shows that the second write arrived too.
  const auto written = [&] {
    return fs::exists(dir / "out") && read_file(dir / "out").find("Argument") != std::string::npos;
  };
  // At most 400 pauses of 25 ms, about 10 s.
  for (int i = 0; i < 400 && !written(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(written());
  EXPECT_EQ(read_file(dir / "out"), (dir / "arbeits ordner").string() + "\nzweites Argument");

  // A program that does not exist has to be reported by the start call itself, since nobody waits
  // for the child later.
  command.program = (dir / "fehlt").string();
  EXPECT_FALSE(platform.startDetached(command).ok());
}

// The whole free-standing start on a real file system: unpack, copy itself, log.
TEST(OtherPlatform, FreeStandingStartOnARealFileSystem) {
  TempDir dir;
  const std::string payloadBytes("\x7f" "ELF binary\0\xff", 13);
  const PayloadEntry entries[] = {
      {"embedded_payload", true, {}},
      {"embedded_payload/app", true, {}},
      {"embedded_payload/app/main", false, payloadBytes},
      {"embedded_payload/VERSION.txt", false, "1.1.5\n"},
  };
  OtherPlatform platform({{}, entries});
  ASSERT_EQ(setenv("LOCALAPPDATA", dir.path().c_str(), 1), 0);
  ASSERT_EQ(setenv("TMPDIR", dir.path().c_str(), 1), 0);
  LauncherContext context(platform, "1.1.5");
  const auto root = resolveInstallRoot(context);
  unsetenv("LOCALAPPDATA");
  unsetenv("TMPDIR");

  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_EQ(root->path, (dir / "zivurerored").string());
  EXPECT_EQ(read_file(dir / "zivurerored/app/main"), payloadBytes);
  EXPECT_EQ(read_file(dir / "zivurerored/VERSION.txt"), "1.1.5\n");
  EXPECT_EQ(read_file(dir / "zivurerored/zivurerored.exe"), read_file(*platform.executablePath()));
  EXPECT_FALSE(fs::exists(dir / "zivurerored/zivurerored.exe.nuvrastudiotmp"));

  context.logFolder = root->path + "/logs";
  ASSERT_TRUE(platform.createDirectories(context.logFolder).ok());
  ASSERT_TRUE(openLauncherLog(context).ok());
  writeLog(context, "Zeile %d", 1);
  closeLauncherLog(context);
  const std::string line = read_file(dir / "zivurerored/logs/launcher-exe.log");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] Zeile 1\r\n)")))
      << line;
}

}  // namespace
}  // namespace launcher
