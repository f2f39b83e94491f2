/*
 * Runs real package installations and recoveries in a temporary folder and compares the files on
 * disk before and after. The fixture lays out an installed release 1.1.5, and the tests vary the
 * entries of a 1.2.0 package, write them as a ZIP and hand it to the installer. A refused package
 * must give its exact German text and leave the root unchanged, while an accepted one must put the
 * new files, their permissions and the backup where they belong. The crash test kills a child
 * process before one step after another and lets the parent recover from what is left on disk.
 */
#include "updates/update_package.h"

#include "tests/support/release_package.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace studio {
namespace {

namespace fs = std::filesystem;
using testing::launcher_bytes;
using testing::read_file;
using testing::release_package;
using testing::TempDir;
using testing::write_file;
using testing::ZipEntry;

// Every regular file below `folder` with its content, keyed by relative path.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Folders leave no trace in the map, so a stray empty folder goes unnoticed by a comparison of
  // two snapshots. The iterator throws when the folder itself does not exist.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
  }
  return files;
}

// A small installed release 1.1.5 below a temporary folder. The archive and other test material
// lie beside the root, not in it, so they never show up in a snapshot of the root.
class UpdatePackage : public ::testing::Test {
 protected:
  // The old contents differ from those of the package, so a comparison tells which release a file
  // came from. data/music stands for user files that an installation must not touch.
  UpdatePackage() {
    write_file(root() / "app" / "main", "old server");
    write_file(root() / "tools" / "start_wsl.sh", "old script");
    write_file(root() / "VERSION.txt", "1.1.5\n");
    write_file(root() / "README.md", "old readme");
    write_file(root() / "zivurerored.exe", "MZ old launcher");
    write_file(root() / "data" / "music" / "x.wav", "RIFF user music");
  }

  fs::path root() const { return temp_ / "root"; }
  // The runtime folder lies inside the root, so snapshot(root()) also covers backups and staging,
  // while tree() leaves them out.
  UpdatePlaces places() const { return {root(), root() / ".runtime" / "app-update"}; }

  // Applies a package with these entries and answers the failure text ("" on success).
  std::string apply(const std::vector<ZipEntry>& entries, const std::string& version = "1.2.0") {
    const fs::path archive = temp_ / "package.zip";
    // One test calls this many times with the same archive path, so the package of the previous
    // case goes first.
    fs::remove(archive);
    testing::write_zip(archive, entries);
    // Only UpdateFailure becomes a text; an exception of another type escapes and fails the test.
    try {
      extract_and_apply_update_package(archive, version, "1.1.5", places());
      return "";
    } catch (const UpdateFailure& failure) {
      return failure.what();
    }
  }

  TempDir temp_;
};

std::vector<ZipEntry> with(std::vector<ZipEntry> entries, const ZipEntry& extra) {
  entries.push_back(extra);
  return entries;
}

// Removes each entry whose name ends in the suffix, so the suffix must be long enough to be
// unique: "app/main" would also take out "embedded_payload/app/main".
std::vector<ZipEntry> without(std::vector<ZipEntry> entries, const std::string& suffix) {
  std::erase_if(entries, [&](const ZipEntry& e) { return e.name.ends_with(suffix); });
  return entries;
}

// An unmatched suffix changes nothing and raises no error; a refusal case built that way would
// then fail because the package installs.
std::vector<ZipEntry> replaced(std::vector<ZipEntry> entries, const std::string& suffix, const std::string& content) {
  for (auto& entry : entries) {
    if (entry.name.ends_with(suffix)) entry.content = content;
  }
  return entries;
}

TEST_F(UpdatePackage, RefusedPackagesLeaveTheRootAsItWas) {
  const auto good = release_package("1.2.0", "1.2.0-test-build");
  const std::string top = "ZivurErored-1.2.0/";
  std::vector<ZipEntry> many = good;
  // The list ends at 6002 entries however many the good package has: with 20 of them, 5982 are
  // added. The cast keeps the subtraction signed.
  for (int i = 0; i < 6000 - int(good.size()) + 2; ++i) many.push_back({top + "docs/p" + std::to_string(i), "x"});
  std::vector<ZipEntry> unwrapped;
  for (auto entry : good) {
    // The entry of the top folder itself would be left with an empty name once the prefix is cut
    // off.
    if (entry.name == top) continue;
    entry.name = entry.name.substr(top.size());
    unwrapped.push_back(entry);
  }

  // Each case departs from the good package in one respect, so the expected text points to a
  // single rule. Texts on links and unsafe paths quote the entry name as packed, with the top
  // folder; the other texts that name a path give it relative to the project root.
  const struct {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string expected;
  } cases[] = {
      {"symlink", with(good, {top + "tools/link", "/etc/passwd", 0777, ZipEntry::Kind::symlink}),
       "Symlinks sind im Updatepaket nicht erlaubt: " + top + "tools/link"},
      {"parent", with(good, {top + "../outside.txt", "x"}), "Unsicherer Dateipfad im Updatepaket: " + top + "../outside.txt"},
      {"absolute", with(good, {"/etc/cron.d/x", "x"}), "Unsicherer Dateipfad im Updatepaket: /etc/cron.d/x"},
      {"duplicate in other case", with(good, {top + "APP/MAIN", "x"}), "Doppelter Dateipfad im Updatepaket: APP/MAIN"},
      {"data", with(unwrapped, {"data/music/x.wav", "x"}),
       "Laufzeit- oder Modelldaten dürfen nicht aktualisiert werden: data/music/x.wav"},
      {"logs", with(good, {top + "app/Logs/x.log", "x"}),
       "Laufzeit- oder Modelldaten dürfen nicht aktualisiert werden: app/Logs/x.log"},
      {"unknown root file", with(good, {top + "notes.txt", "x"}), "Nicht freigegebener Dateipfad im Updatepaket: notes.txt"},
      {"folder in other case", with(good, {top + "Tools/x.sh", "x"}),
       "Nicht freigegebener Dateipfad im Updatepaket: Tools/x.sh"},
      {"6001 files", many, "Das Updatepaket enthält zu viele Dateien."},
      {"missing files", without(without(good, "embedded_payload/app/main"), "index.html"),
       "Das Updatepaket ist unvollständig. Es fehlen: app/static/index.html, embedded_payload/app/main"},
      {"no launcher", without(good, "ZivurErored.exe"), "Das Updatepaket ist unvollständig. Es fehlen: zivurerored.exe"},
      {"launcher under both names", with(good, {top + "zivurerored.exe.new", launcher_bytes("1.2.0")}),
       "Das Updatepaket enthält mehr als eine Windows-Launcherdatei: zivurerored.exe.new"},
      {"launcher not MZ", replaced(good, "ZivurErored.exe", "PK" + launcher_bytes("1.2.0")),
       "Die Windows-Launcherdatei im Updatepaket ist keine gültige EXE."},
      {"launcher below 4096 bytes", replaced(good, "ZivurErored.exe", launcher_bytes("1.2.0").substr(0, 4095)),
       "Die Windows-Launcherdatei im Updatepaket ist keine gültige EXE."},
      {"other version", replaced(good, "/VERSION.txt", "1.2.1\n"),
       "Die Versionsnummer im Updatepaket stimmt nicht mit dem Manifest überein."},
      {"build id without suffix", release_package("1.2.0", "1.2.0"),
       "Die Backend-Buildkennung im Updatepaket fehlt oder stimmt nicht mit dem eingebetteten Launcher-Payload überein."},
      {"embedded build id differs", replaced(good, "embedded_payload/BUILD_ID.txt", "1.2.0-other-build\n"),
       "Die Backend-Buildkennung im Updatepaket fehlt oder stimmt nicht mit dem eingebetteten Launcher-Payload überein."},
      {"server not executable",
       [&] {
         // Compares the full name, since replacing by suffix would also reach the embedded
         // app/main, and changes only the mode.
         auto entries = good;
         for (auto& e : entries) {
           if (e.name == top + "app/main") e.mode = 0644;
         }
         return entries;
       }(),
       "Der Studio-Server im Updatepaket ist nicht ausführbar: app/main"},
  };
  // Taken once for all cases, which share one root: a change left by one case also shows in those
  // after it.
  const auto before = snapshot(root());
  for (const auto& c : cases) {
    EXPECT_EQ(apply(c.entries), c.expected) << c.what;
    EXPECT_EQ(snapshot(root()), before) << c.what;
    // Nothing staged stays behind: no stage folder, no launcher in transit.
    EXPECT_FALSE(fs::exists(places().runtime_dir / "zivurerored.exe.new")) << c.what;
    // Looks for the folders by name because a snapshot does not see empty ones. rfind with
    // position 0 is a prefix test: it gives 0 for "stage-1" and npos for "backups".
    for (const auto& entry : fs::directory_iterator(places().runtime_dir)) {
      EXPECT_EQ(entry.path().filename().string().rfind("stage-", 0), std::string::npos) << c.what;
    }
  }
}

// Sets the "made by" system of every central directory entry (0 MS-DOS, 10 NTFS, 19 macOS), keeping
// the external attributes, and so the Unix type bits, as they are.
void claim_made_on(const fs::path& archive, unsigned char system) {
  // In a central directory header, the four signature bytes are followed by the two-byte "version
  // made by" field, whose high byte, at offset 5, names the system. The scan goes by the signature
  // alone, so it relies on file contents not holding those four bytes.
  std::string bytes = read_file(archive);
  for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
    bytes[at + 5] = static_cast<char>(system);
  }
  write_file(archive, bytes);
}

TEST_F(UpdatePackage, RefusesALinkWhateverSystemThePackageClaims) {
  const std::string top = "ZivurErored-1.2.0/";
  const auto entries = with(release_package("1.2.0", "1.2.0-test-build"),
                            {top + "tools/launcher", "/etc/shadow", 0777, ZipEntry::Kind::symlink});
  const auto before = snapshot(root());
  // The casts give the braced list one element type, which the loop needs to deduce it.
  for (const unsigned char system : {static_cast<unsigned char>(0), static_cast<unsigned char>(10), static_cast<unsigned char>(19)}) {
    const fs::path archive = temp_ / "package.zip";
    fs::remove(archive);
    testing::write_zip(archive, entries);
    claim_made_on(archive, system);
    try {
      extract_and_apply_update_package(archive, "1.2.0", "1.1.5", places());
      // A non-fatal failure, so the remaining systems are still tried.
      ADD_FAILURE() << "installed a link from system " << int(system);
    } catch (const UpdateFailure& failure) {
      EXPECT_EQ(std::string(failure.what()), "Symlinks sind im Updatepaket nicht erlaubt: " + top + "tools/launcher")
          << int(system);
    }
    EXPECT_EQ(snapshot(root()), before) << int(system);
  }
}

// The state of the project root that a test compares: every file outside the runtime folder.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Backup folders carry the local time in their name, so two equal installations would differ if
  // the runtime folder were compared too.
  auto files = snapshot(root);
  std::erase_if(files, [](const auto& file) { return file.first.rfind(".runtime/", 0) == 0; });
  return files;
}

// An installation killed (SIGKILL) before each of its steps in turn, then the recovery that every
// start runs: the tree is always either the whole old release or the whole new one, app/ among it,
// and the journal, staging folder and launcher in transit are gone.
TEST_F(UpdatePackage, ACrashAtAnyStepIsFinishedOrUndoneAtTheNextStart) {
  const fs::path archive = temp_ / "package.zip";
  testing::write_zip(archive, release_package("1.2.0", "1.2.0-test-build"));
  const fs::path pristine = temp_ / "pristine";
  // Copied before the first installation changes the root; each round below starts from this copy.
  fs::copy(root(), pristine, fs::copy_options::recursive);
  const auto old_tree = tree(root());
  // An undisturbed installation supplies the tree that a finished recovery must match, in both
  // modes.
  extract_and_apply_update_package(archive, "1.2.0", "1.1.5", places());
  const auto new_tree = tree(root());
  // If both trees were equal, the checks below could not tell finished from undone.
  ASSERT_NE(old_tree, new_tree);

  for (const bool exchange : {true, false}) {
    std::set<std::string> outcomes;
    // Has no upper bound: the loop ends once kill_at exceeds the last step and the child exits by
    // itself, so steps added to the installer are covered without a change here.
    for (int kill_at = 0;; ++kill_at) {
      fs::remove_all(root());
      fs::copy(pristine, root(), fs::copy_options::recursive);
      // The installation runs in a child because SIGKILL cannot be caught: no destructor or
      // handler gets to tidy up, as in a real crash, and the test itself lives on.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int steps = 0;
        ApplyOptions options;
        options.exchange = exchange;
        options.before_step = [&](std::string_view) {
          // The count starts at 0, so kill_at 2 lets two steps happen and dies before the third.
          if (steps++ == kill_at) ::raise(SIGKILL);
        };
        // The child leaves through _exit on both paths, which skips destructors and exit handlers;
        // it must not clean up the fixture or go on running tests that belong to the parent.
        try {
          extract_and_apply_update_package(archive, "1.2.0", "1.1.5", places(), options);
          ::_exit(0);
        } catch (...) {
          ::_exit(1);
        }
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const std::string where = (exchange ? "exchange, " : "renames, ") + std::string("killed at step ") + std::to_string(kill_at);
      if (WIFEXITED(status)) {
        // No step left to kill at: the installation ran through.
        ASSERT_EQ(WEXITSTATUS(status), 0) << where;
        EXPECT_EQ(tree(root()), new_tree) << where;
        break;
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where;

      const auto recovered = recover_interrupted_update(places());
      const auto now = tree(root());
      EXPECT_TRUE(now == old_tree || now == new_tree) << where;
      EXPECT_TRUE(fs::is_regular_file(root() / "app" / "main")) << where;
      if (recovered) {
        outcomes.insert(recovered->outcome == RecoveredUpdate::Outcome::finished ? "finished" : "undone");
        // Checks both directions: a reported finish needs the new tree, and a reported undo must
        // not have it.
        EXPECT_EQ(now == new_tree, recovered->outcome == RecoveredUpdate::Outcome::finished) << where;
      } else {
        EXPECT_EQ(now, old_tree) << where << ": killed before the journal, nothing had moved";
      }
      for (const auto& entry : fs::directory_iterator(places().runtime_dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "backups" || name == "install.lock") << where << ": " << name << " left behind";
      }
      // An undone installation leaves no backup; a finished one leaves the old release there.
      std::size_t backups = 0;
      // The iterator throws on a missing folder, so backups has to exist even when the child died
      // before its first step.
      for (const auto& entry : fs::directory_iterator(places().runtime_dir / "backups")) {
        ++backups;
        EXPECT_EQ(read_file(entry.path() / "app" / "main"), "old server") << where;
      }
      EXPECT_EQ(backups, now == new_tree ? 1u : 0u) << where;
      // A second start finds nothing more to do.
      EXPECT_FALSE(recover_interrupted_update(places()).has_value()) << where;
      EXPECT_EQ(tree(root()), now) << where;
    }
    // Shows that the kills fell on both sides of the turning point in each mode; otherwise one
    // recovery path could go untested.
    EXPECT_EQ(outcomes, (std::set<std::string>{"finished", "undone"})) << (exchange ? "exchange" : "renames");
  }
}

TEST_F(UpdatePackage, PlacesTheNewTreeWithSafePermissionsAndKeepsTheOldOne) {
  auto entries = release_package("1.2.0", "1.2.0-test-build");
  // Mode 06777 has execute bits plus setuid and setgid and must come out as 0755; 01666 below has
  // the sticky bit but no execute bit and must become 0644.
  entries.push_back({"ZivurErored-1.2.0/tools/setuid_helper", "#!/bin/sh\n", 06777});
  entries.push_back({"ZivurErored-1.2.0/docs/sticky.txt", "x", 01666});
  ASSERT_EQ(apply(entries), "");

  EXPECT_EQ(read_file(root() / "app" / "main"), "#!/bin/sh\necho studio 1.2.0\n");
  EXPECT_FALSE(fs::exists(root() / "ZivurErored-1.2.0"));
  const struct {
    const char* path;
    unsigned mode;
  } modes[] = {{"app/main", 0755}, {"tools/start_wsl.sh", 0755}, {"tools/setuid_helper", 0755},
               {"docs/sticky.txt", 0644}, {"VERSION.txt", 0644}};
  for (const auto& m : modes) {
    struct stat info {};
    ASSERT_EQ(::stat((root() / m.path).c_str(), &info), 0) << m.path;
    // The mask 07777 drops the file type but keeps setuid, setgid and sticky, so a surviving
    // special bit fails the comparison.
    EXPECT_EQ(info.st_mode & 07777, m.mode) << m.path;
  }
  // The old program files lie in the backup; files that the package does not carry stay in place.
  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(places().runtime_dir / "backups")) backups.push_back(entry.path());
  // Fatal, because the checks below index backups[0].
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].filename().string().rfind("1.1.5-", 0), 0u);
  EXPECT_EQ(read_file(backups[0] / "app" / "main"), "old server");
  EXPECT_EQ(read_file(backups[0] / "README.md"), "old readme");
  // The running launcher is not replaced: the new one waits beside it under the .update name, with
  // its version in a file of its own that has no line end.
  EXPECT_EQ(read_file(root() / "zivurerored.exe"), "MZ old launcher");
  EXPECT_EQ(read_file(root() / "zivurerored.exe.update"), launcher_bytes("1.2.0"));
  EXPECT_EQ(read_file(root() / "zivurerored.exe.update.version"), "1.2.0");
  EXPECT_TRUE(fs::exists(root() / "APP_DEPENDENCIES_UPDATE_PENDING"));
  EXPECT_EQ(read_file(root() / "data" / "music" / "x.wav"), "RIFF user music");
  // Staging and the launcher in transit are gone after success too.
  for (const auto& entry : fs::directory_iterator(places().runtime_dir)) {
    // Stricter than after a crash: here backups is the only name allowed in the runtime folder, so
    // a leftover journal fails as well.
    EXPECT_EQ(entry.path().filename(), "backups");
  }
}

}  // namespace
}  // namespace studio
