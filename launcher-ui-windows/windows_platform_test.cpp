// The Win32 platform on a real (wine) Windows: the file semantics the launcher's logic relies on.

#include "launcher-ui-windows/windows_platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "launcher-src/text.h"
#include "launcher-ui-windows/wide_text.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// A fresh folder below the user's temporary folder, removed with its contents afterwards.
class WindowsFiles : public ::testing::Test {
 protected:
  // The process id and the test's name keep two test programs, or two tests in one program, out of
  // each other's folder.
  WindowsFiles() {
    base = platform.temporaryDirectory() + "\\zivur-test-" + std::to_string(GetCurrentProcessId()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A constructor cannot hold an ASSERT macro, which returns from its function, so a failure
    // here is recorded and the test body still runs.
    EXPECT_TRUE(platform.createDirectories(base).ok());
  }
  ~WindowsFiles() override {
    std::error_code ignored;
    // The path goes in as wide text because a narrow string would be read in the ANSI code page,
    // not as UTF-8. The error_code overload keeps a failed cleanup from throwing out of the
    // destructor.
    fs::remove_all(fs::path(toWide(base)), ignored);
  }
  // A failed ASSERT leaves this helper only; the calling test is marked as failed but carries on.
  void put(const std::string& path, std::string_view bytes) { ASSERT_TRUE(platform.writeFile(path, bytes).ok()) << path; }

  WindowsPlatform platform{{}};
  std::string base;
};

TEST_F(WindowsFiles, DeleteRemovesFilesAndEmptyFoldersOnly) {
  const auto missing = platform.removeFile(base + "\\nichts");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorCode::notFound)) << missing.error().message();
  // Here the parent is missing too. Win32 has separate codes for a missing file and a missing
  // path, and both have to arrive as notFound.
  EXPECT_TRUE(platform.fileStatus(base + "\\nichts\\tiefer").error().is(ErrorCode::notFound));

  ASSERT_TRUE(platform.createDirectories(base + "\\voll\\leer").ok());
  put(base + "\\voll\\datei.txt", "x");
  const auto full = platform.removeFile(base + "\\voll");
  ASSERT_FALSE(full.ok());
  // A caller may take notFound as "already gone", so a folder that still has contents must report
  // some other error.
  EXPECT_FALSE(full.error().is(ErrorCode::notFound));
  EXPECT_TRUE(platform.removeFile(base + "\\voll\\leer").ok());
  EXPECT_TRUE(platform.removeFile(base + "\\voll\\datei.txt").ok());

  put(base + "\\schreibgeschuetzt.txt", "x");
  // DeleteFileW by itself refuses a read-only file, so this checks that removeFile copes with the
  // attribute.
  SetFileAttributesW(toWide(base + "\\schreibgeschuetzt.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(platform.removeFile(base + "\\schreibgeschuetzt.txt").ok());
}

TEST_F(WindowsFiles, RenameReplacesFilesButNotFolders) {
  put(base + "\\neu.tmp", "neu");
  put(base + "\\ziel.exe", "alt");
  ASSERT_TRUE(platform.renameFile(base + "\\neu.tmp", base + "\\ziel.exe").ok());
  EXPECT_EQ(*platform.readFile(base + "\\ziel.exe"), "neu");
  EXPECT_FALSE(platform.fileStatus(base + "\\neu.tmp").ok());

  ASSERT_TRUE(platform.createDirectories(base + "\\ordner").ok());
  put(base + "\\x.tmp", "x");
  // The target folder is empty, and the rename must still fail instead of replacing it.
  EXPECT_FALSE(platform.renameFile(base + "\\x.tmp", base + "\\ordner").ok());

  // A whole folder moves, as the migration of a legacy install folder needs.
  ASSERT_TRUE(platform.createDirectories(base + "\\Velmarant Studio\\logs").ok());
  put(base + "\\Velmarant Studio\\logs\\a.log", "log");
  ASSERT_TRUE(platform.renameFile(base + "\\Velmarant Studio", base + "\\zivurerored").ok());
  EXPECT_EQ(*platform.readFile(base + "\\zivurerored\\logs\\a.log"), "log");
}

TEST_F(WindowsFiles, FoldersFilesAndNamesBeyondAscii) {
  const std::string folder = base + "\\Jörg Müller\\Grüße ß €";
  ASSERT_TRUE(platform.createDirectories(folder).ok());
  // The repeated call is deliberate: a folder that already exists counts as success.
  ASSERT_TRUE(platform.createDirectories(folder).ok());
  // The explicit length keeps the leading NUL in the string. Text mode would change the line break
  // and could take 0x1A as the end of the file, so the five bytes show that both directions are
  // binary.
  const std::string bytes("\0\xff\r\n\x1a", 5);
  put(folder + "\\datei.bin", bytes);
  EXPECT_EQ(*platform.readFile(folder + "\\datei.bin"), bytes);
  const auto status = platform.fileStatus(folder + "\\datei.bin");
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->isDirectory);
  EXPECT_EQ(status->size, 5u);
  EXPECT_TRUE(platform.fileStatus(folder)->isDirectory);
  EXPECT_FALSE(platform.readFile(folder).ok()) << "a folder is not a file";
  EXPECT_FALSE(platform.createDirectories(folder + "\\datei.bin").ok()) << "a file where the folder belongs";
  EXPECT_FALSE(platform.createDirectories(folder + "\\datei.bin\\unter").ok());
}

TEST_F(WindowsFiles, PathsLongerThanMaxPath) {
  std::string folder = base;
  while (folder.size() < 300) folder += "\\ein-recht-langer-ordnername";
  // The path is now at least 300 bytes of ASCII, beyond the 260 of MAX_PATH, while each single
  // name stays short. From a base of 80, eight rounds of 28 give 304.
  ASSERT_TRUE(platform.createDirectories(folder).ok());
  put(folder + "\\VERSION.txt", "1.1.5");
  EXPECT_EQ(*platform.readFile(folder + "\\VERSION.txt"), "1.1.5");
  ASSERT_TRUE(platform.renameFile(folder + "\\VERSION.txt", folder + "\\V2.txt").ok());
  EXPECT_TRUE(platform.removeFile(folder + "\\V2.txt").ok());
}

TEST_F(WindowsFiles, AppendHandlesWriteAtTheEndOfTheFile) {
  const std::string path = base + "\\launcher-exe.log";
  auto first = platform.openAppend(path);
  auto second = platform.openAppend(path);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE((*first)->write("eins\r\n").ok());
  ASSERT_TRUE((*second)->write("zwei\r\n").ok());
  // The first handle last wrote at offset 6. If it kept its own position, "drei" would overwrite
  // "zwei"; the expected text needs each write to go to the file's current end.
  ASSERT_TRUE((*first)->write("drei\r\n").ok());
  EXPECT_EQ(*platform.readFile(path), "eins\r\nzwei\r\ndrei\r\n");
}

TEST(WindowsPlatform, PathsCaseAndAbsoluteForm) {
  WindowsPlatform platform{{}};
  // The Ö and ö pair fails under a comparison that folds ASCII letters only.
  EXPECT_TRUE(platform.pathsEqualIgnoringCase(R"(C:\Users\JÖRG\ZivurErored.EXE)", R"(c:\users\jörg\zivurerored.exe)"));
  EXPECT_FALSE(platform.pathsEqualIgnoringCase(R"(C:\a\z.exe)", R"(C:\b\z.exe)"));

  // The form is worked out from the text: "a\.." cancels out and "\." drops away, with no need for
  // the folders to exist.
  EXPECT_EQ(*platform.absolutePath(R"(C:\a\..\b\.\z.exe)"), R"(C:\b\z.exe)");
  wchar_t current[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, current);
  EXPECT_EQ(*platform.absolutePath(R"(sub\..\z.exe)"), joinPath(PathStyle::windows, toUtf8(current), "z.exe"));

  const auto executable = platform.executablePath();
  ASSERT_TRUE(executable.ok());
  EXPECT_TRUE(isAbsolutePath(PathStyle::windows, *executable)) << *executable;
  // 26 is the length of the expected file name, so the test depends on the test program keeping
  // that name.
  EXPECT_TRUE(equalFold(executable->substr(executable->size() - 26), "launcher_windows_tests.exe")) << *executable;
}

TEST(WindowsPlatform, SystemProgramsOnlyFromTheSystemFolders) {
  WindowsPlatform platform{{}};
  wchar_t systemFolder[MAX_PATH];
  GetSystemDirectoryW(systemFolder, MAX_PATH);
  const auto cmd = platform.systemProgramPath("cmd.exe");
  ASSERT_TRUE(cmd.ok());
  // The comparison ignores case because the system folder may be spelled with different capitals.
  EXPECT_TRUE(equalFold(*cmd, toUtf8(systemFolder) + "\\cmd.exe")) << *cmd;
  EXPECT_TRUE(platform.systemProgramPath("explorer.exe").ok());

  // A program in the current directory is not a system program, whatever its name.
  const std::wstring planted = L"zivur-planted-tool.exe";
  // The relative name puts the file in the current directory, and CREATE_ALWAYS copes with one
  // left by an aborted run.
  HANDLE file = CreateFileW(planted.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  EXPECT_FALSE(platform.systemProgramPath("zivur-planted-tool.exe").ok());
  DeleteFileW(planted.c_str());
}

TEST(WindowsPlatform, EnvironmentClockAndTemporaryFolder) {
  WindowsPlatform platform{{}};
  SetEnvironmentVariableW(L"ZIVUR_TEST_VALUE", L"C:\\Jörg");
  // The variable was set in capitals and is asked for in small letters, as Windows names ignore
  // case.
  EXPECT_EQ(platform.environmentVariable("zivur_test_value"), "C:\\Jörg");
  SetEnvironmentVariableW(L"ZIVUR_TEST_VALUE", L"");
  EXPECT_EQ(platform.environmentVariable("ZIVUR_TEST_VALUE"), "") << "set but empty is not unset";
  // A null value deletes the variable, unlike the empty value before it.
  SetEnvironmentVariableW(L"ZIVUR_TEST_VALUE", nullptr);
  EXPECT_EQ(platform.environmentVariable("ZIVUR_TEST_VALUE"), std::nullopt);

  const WallClock clock = platform.now();
  EXPECT_LE(std::abs(clock.unixSeconds - static_cast<std::int64_t>(std::time(nullptr))), 2);
  // For example, an offset of +5:45 is 20700 seconds, which is 23 times 900.
  EXPECT_EQ(clock.utcOffsetSeconds % 900, 0) << "zone offsets are whole quarter hours";

  const std::string temporary = platform.temporaryDirectory();
  // Callers append "\\name" themselves, as the fixture above does, so the folder must come without
  // a trailing backslash.
  EXPECT_NE(temporary.back(), '\\');
  EXPECT_TRUE(platform.fileStatus(temporary)->isDirectory);
}

TEST(WideText, RoundTripAndInvalidInput) {
  EXPECT_EQ(toUtf8(toWide("Grüße \U0001F600")), "Grüße \U0001F600");
  // The literal is split because "\xffb" would be read as one longer hex escape. The invalid byte
  // becomes one U+FFFD and its neighbours survive.
  EXPECT_EQ(toWide("a\xff" "b"), L"a\uFFFDb");
  // 0xD800 is the first half of a surrogate pair with no second half, so it has no UTF-8 form and
  // is replaced.
  EXPECT_EQ(toUtf8(std::wstring(L"x\xD800y")), "x\uFFFDy");
  EXPECT_EQ(toWide(std::string("a\0b", 3)).size(), 3u) << "a NUL is carried over, not cut";
}

}  // namespace
}  // namespace launcher
