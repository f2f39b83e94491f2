/*
 * Exercises the configuration code with handmade Environment maps and temporary folders, so
 * results depend as little as possible on the machine running the tests. Most tests walk a table
 * of inputs and expected values, with SCOPED_TRACE naming the failing row, and go through
 * load_config, because many path rules show only in the finished Config. Loading creates nothing,
 * so a root such as /mnt/c/Users/Ana/ZivurErored need not exist. The process's own environment is
 * changed only in the last test, which sets a variable and removes it again.
 */
#include "core/config.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

namespace studio {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

const fs::path LINUX_DATA{std::string(LINUX_DATA_DIR)};

// A root in a temporary folder, so that the default data folder (root/data) is harmless too.
Config config_for(const Environment& env, const TempDir& root) { return load_config(root.path(), env); }

// All rows are written into a single `.env` file and read in one call, so each key has to be
// unique: for a repeated key the first line would win and a later row would be checked against the
// wrong value.
TEST(EnvFile, ReadsEachLineByTheFileRules) {
  struct Case {
    // One line of the file without its line feed, which is added when the file is put together; a
    // row ending in "\r" therefore becomes a "\r\n" line.
    const char* line;
    // For a skipped line this is the key that a reader without the skip rule would have stored,
    // such as "# COMMENTED" for "# COMMENTED=x", so its absence proves the skip.
    const char* key;
    std::optional<std::string> expected;  // nothing: the line is skipped
  };
  // The byte-order mark row has to stay first, because only at the start of the file do those
  // bytes count as a mark. Its literal is split in two since "F" is a hex digit and would
  // otherwise be read as part of the last escape. NESTED loses the double quotes first and then
  // the single ones; INNER keeps its single quotes because they do not surround the value.
  const Case cases[] = {
      {"\xEF\xBB\xBF" "FIRST=after byte-order mark", "FIRST", "after byte-order mark"},
      {"PLAIN=value", "PLAIN", "value"},
      {"  SPACED  =  padded value  ", "SPACED", "padded value"},
      {"DOUBLE=\"abc\"", "DOUBLE", "abc"},
      {"SINGLE='abc'", "SINGLE", "abc"},
      {"NESTED=\"'abc'\"", "NESTED", "abc"},
      {"INNER=\"a 'b' c\"", "INNER", "a 'b' c"},
      {"EQUALS=a=b=c", "EQUALS", "a=b=c"},
      {"EMPTY=", "EMPTY", ""},
      {"CRLF=line\r", "CRLF", "line"},
      {"# COMMENTED=x", "# COMMENTED", std::nullopt},
      {"   # INDENTED=x", "# INDENTED", std::nullopt},
      {"NO_EQUALS_SIGN", "NO_EQUALS_SIGN", std::nullopt},
      {"", "", std::nullopt},
      {"=value without key", "", std::nullopt},
  };
  std::string file;
  for (const Case& c : cases) file += std::string(c.line) + "\n";
  TempDir root;
  write_file(root / ".env", file);

  Environment env;
  apply_env_file(root.path(), env);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto found = env.find(c.key);
    if (c.expected) {
      // Fatal for this test on purpose: the next line dereferences the iterator, which must not be
      // the end.
      ASSERT_NE(found, env.end());
      EXPECT_EQ(found->second, *c.expected);
    } else {
      EXPECT_EQ(found, env.end());
    }
  }
}

// NEW appears twice in the file and keeps "first": once the first line has added the key, the
// second finds it already held, just as with a variable from the real environment.
TEST(EnvFile, NeverOverridesTheEnvironmentNotEvenAnEmptyValue) {
  TempDir root;
  write_file(root / ".env", "FROM_ENV=file\nSET_EMPTY=file\nNEW=first\nNEW=second\n");
  Environment env{{"FROM_ENV", "real"}, {"SET_EMPTY", ""}};

  apply_env_file(root.path(), env);

  // Comparing the whole map also shows that no further key was added.
  EXPECT_EQ(env, (Environment{{"FROM_ENV", "real"}, {"SET_EMPTY", ""}, {"NEW", "first"}}));
}

TEST(EnvFile, AbsentOrNotARegularFileChangesNothing) {
  TempDir no_file;
  TempDir folder;
  // A folder called `.env` exists but is no regular file, so it is passed over like a missing file
  // instead of raising ConfigError.
  fs::create_directory(folder / ".env");
  for (const TempDir* root : {&no_file, &folder}) {
    Environment env{{"KEY", "value"}};
    apply_env_file(root->path(), env);
    EXPECT_EQ(env, (Environment{{"KEY", "value"}}));
  }
}

TEST(Config, VariablesFallBackInOrderSkipEmptyValuesAndExpandHome) {
  struct Case {
    const char* name;
    Environment env;
    // Picks the setting a row is about. It yields a path, so text settings such as moss_repository
    // are wrapped in one for the comparison.
    std::function<fs::path(const Config&)> field;
    fs::path expected;
  };
  const auto log_dir = [](const Config& c) { return c.log_dir; };
  // The trailing slash rows matter because path comparison treats "ACE/" and "ACE" as different,
  // and because the parent of "ACE/" is "ACE" itself: with the slash kept, MOSS-TTS would land
  // inside the engine folder instead of beside it. The sound-effect marker is found two levels
  // above the interpreter, so /opt/sfx/bin/python gives /opt/sfx.
  const Case cases[] = {
      {"log default", {}, log_dir, "/home/velmarant/Velmarant-Studio/logs"},
      {"former name", {{"VELMARANT_LOG_DIR", "/old"}}, log_dir, "/old"},
      {"empty new name skipped", {{"ZIVURERORED_LOG_DIR", ""}, {"VELMARANT_LOG_DIR", "/old"}}, log_dir, "/old"},
      {"new name first", {{"ZIVURERORED_LOG_DIR", "/new"}, {"VELMARANT_LOG_DIR", "/old"}}, log_dir, "/new"},
      {"tilde", {{"ZIVURERORED_LOG_DIR", "~/logs"}}, log_dir, "/home/tester/logs"},
      {"tilde alone", {{"ZIVURERORED_LOG_DIR", "~"}}, log_dir, "/home/tester"},
      {"unknown user stays", {{"ZIVURERORED_LOG_DIR", "~no-such-user-x/logs"}}, log_dir, "~no-such-user-x/logs"},
      {"install log follows log dir", {{"VELMARANT_LOG_DIR", "/old"}},
       [](const Config& c) { return c.sfx_install_log; }, "/old/moss-install.log"},
      {"engine dir with trailing slash", {{"VELMARANT_ENGINE_DIR", "~/engine/ACE/"}},
       [](const Config& c) { return c.engine_dir; }, "/home/tester/engine/ACE"},
      {"MOSS beside the engine", {{"VELMARANT_ENGINE_DIR", "~/engine/ACE/"}},
       [](const Config& c) { return c.moss_repo_dir; }, "/home/tester/engine/MOSS-TTS"},
      {"MOSS default", {}, [](const Config& c) { return c.moss_repo_dir; }, "/home/velmarant/engine/MOSS-TTS"},
      {"MOSS remote shared with the installer", {{"ZIVURERORED_MOSS_REPOSITORY", "/srv/mirror/MOSS-TTS.git"}},
       [](const Config& c) { return fs::path(c.moss_repository); }, "/srv/mirror/MOSS-TTS.git"},
      {"MOSS remote default", {}, [](const Config& c) { return fs::path(c.moss_repository); },
       "https://github.com/OpenMOSS/MOSS-TTS.git"},
      {"base python former name", {{"VELMARANT_PYTHON", "~/venv/bin/python"}},
       [](const Config& c) { return c.base_python; }, "/home/tester/venv/bin/python"},
      {"sfx markers in the environment root", {{"ZIVURERORED_SFX_PYTHON", "/opt/sfx/bin/python"}},
       [](const Config& c) { return c.sfx_ready_marker; }, "/opt/sfx/.zivurerored-ready-v3"},
      {"vocal fx markers in the fixed environment root", {},
       [](const Config& c) { return c.vocal_fx_status_file; },
       "/home/velmarant/.venvs/zivurerored-vocalfx/.zivurerored-vocal-fx-status.json"},
      {"comfyui venv", {{"ZIVURERORED_COMFYUI_VENV", "~/comfy-venv"}},
       [](const Config& c) { return c.comfyui_venv_dir; }, "/home/tester/comfy-venv"},
  };
  TempDir root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env = c.env;
    // Fixes what "~" expands to, so that the expected paths do not depend on the account running
    // the tests.
    env["HOME"] = "/home/tester";
    EXPECT_EQ(c.field(config_for(env, root)), c.expected);
  }
}

TEST(DataDir, RootOnAWindowsMountKeepsDataOnLinux) {
  struct Case {
    const char* root;
    fs::path expected;
  };
  // A mount point counts only with something below it: "/mnt" lacks the closing slash of "/mnt/"
  // and "/mntx" merely begins alike, so both keep their data in the root. Backslashes are read as
  // slashes before the check.
  const Case cases[] = {
      {"/mnt/c/Users/Ana/ZivurErored", LINUX_DATA},
      {"/media/usb/ZivurErored", LINUX_DATA},
      {"\\mnt\\d\\ZivurErored", LINUX_DATA},
      {"/home/ana/ZivurErored", "/home/ana/ZivurErored/data"},
      {"/mntx/ZivurErored", "/mntx/ZivurErored/data"},
      {"/mnt", "/mnt/data"},
      // Only the mount points count here; a drive-letter text is no Linux root at all.
      {"C:/ZivurErored", "C:/ZivurErored/data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(default_data_dir(c.root), c.expected);
  }

  // Only the data moves to the Linux folder; the static files are still served from the root on
  // the Windows drive.
  const Config config = load_config("/mnt/c/Users/Ana/ZivurErored", {});
  EXPECT_EQ(config.db_path, LINUX_DATA / "velmarant.sqlite3");
  EXPECT_EQ(config.static_dir, "/mnt/c/Users/Ana/ZivurErored/app/static");
}

TEST(DataDir, IsMadeAbsoluteAndSymlinkResolvedEvenWhereItDoesNotExistYet) {
  TempDir temp;
  // The temporary folder may itself be reached through a symlink, and the results come back fully
  // resolved, so the expectations have to start from the resolved form.
  const fs::path base = fs::canonical(temp.path());
  fs::create_directory(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  // The target is relative and has to be read from the folder holding the link, not from the
  // working directory.
  fs::create_directory_symlink("real", base / "relative-link");

  struct Case {
    std::string setting;
    fs::path expected;
  };
  // Trace of "link/../link/./x/": link leads to base/real, ".." goes back up to base, link leads
  // to base/real again, "." drops out, and x, which does not exist, is appended without the
  // trailing slash, giving base/real/x.
  const Case cases[] = {
      {(base / "link").string(), base / "real"},
      {(base / "relative-link/not-yet/data").string(), base / "real/not-yet/data"},
      {(base / "link/../link/./x/").string(), base / "real/x"},
      {"relative-data", fs::current_path() / "relative-data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    const Config config = load_config(base, {{"ZIVURERORED_DATA_DIR", c.setting}});
    EXPECT_EQ(config.data_dir, c.expected);
    // Folders below the data folder are built from its resolved form, not from the setting as
    // written.
    EXPECT_EQ(config.album_cover_dir, c.expected / "albums" / "covers");
  }
  EXPECT_EQ(load_config(base, {}).data_dir, base / "data");
  EXPECT_EQ(load_config(base, {{"VELMARANT_DATA_DIR", (base / "link").string()}}).data_dir, base / "real");
}

TEST(ResolvePath, FollowsDanglingLinksAndSurvivesLoops) {
  TempDir temp;
  const fs::path base = fs::canonical(temp.path());
  fs::create_symlink("/nonexistent-target/deeper", base / "dangling");
  // The two links point at each other, so following them would never end; the path has to come
  // back as written, without an exception.
  fs::create_symlink("loop-b", base / "loop-a");
  fs::create_symlink("loop-a", base / "loop-b");

  // The link's target does not exist, yet its text replaces the link and the remaining "file" is
  // appended to it.
  EXPECT_EQ(resolve_path(base / "dangling/file"), "/nonexistent-target/deeper/file");
  EXPECT_EQ(resolve_path(base / "loop-a/file"), base / "loop-a/file");
}

TEST(WindowsMount, TextRule) {
  struct Case {
    const char* text;
    bool mounted;
  };
  // A drive needs exactly one letter, a colon and a slash at the very start: "1:/x" has a digit,
  // "CC:/x" two letters, and "C:relative" no slash.
  const Case cases[] = {
      {"/mnt/c/Users/ana", true}, {"/media/usb", true},   {"C:/Users", true},   {"c:\\Users\\ana", true},
      {"\\mnt\\d\\x", true},      {"z:/", true},          {"/home/ana", false}, {"/mnt", false},
      {"/mntc/x", false},         {"1:/x", false},        {"CC:/x", false},     {"C:", false},
      {"C:relative", false},      {"data/C:/x", false},   {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_windows_mounted_text(c.text), c.mounted);
  }
}

// A Linux folder that is really a link onto a Windows drive must not be taken for a Linux folder.
TEST(WindowsMount, PathRuleLooksThroughSymlinks) {
  TempDir temp;
  const fs::path base = fs::canonical(temp.path());
  // The target need not exist on the test machine, since a dangling link is still followed to its
  // text.
  fs::create_symlink("/mnt/c/Users/ana/ZivurErored-data", base / "drive");

  // Nothing in the path as written points to a mount; only its resolved form,
  // /mnt/c/Users/ana/ZivurErored-data/logs, does.
  EXPECT_TRUE(is_windows_mounted_path(base / "drive/logs"));
  EXPECT_FALSE(is_windows_mounted_path(base / "plain/logs"));

  // A data folder named explicitly is kept even on a Windows drive, while component logs and
  // worker files move to the fixed Linux folder.
  const Config on_drive = load_config(base, {{"ZIVURERORED_DATA_DIR", (base / "drive").string()}});
  EXPECT_EQ(on_drive.data_dir, "/mnt/c/Users/ana/ZivurErored-data");
  EXPECT_EQ(on_drive.profile_log_dir, LINUX_DATA / "logs/components");
  EXPECT_EQ(on_drive.vocal_fx_install_log, LINUX_DATA / "logs/components/vocal-fx-install.log");
  EXPECT_EQ(on_drive.component_worker_root, LINUX_DATA / "runtime/component-workers");

  const Config on_linux = load_config(base, {{"ZIVURERORED_DATA_DIR", (base / "plain").string()}});
  EXPECT_EQ(on_linux.profile_log_dir, base / "plain/logs/components");
  EXPECT_EQ(on_linux.component_worker_root, base / "plain/runtime/component-workers");
}

TEST(WindowsMount, ComponentWorkerSetting) {
  struct Case {
    const char* setting;
    fs::path expected;
  };
  // "D:\workers" has to be recognised from its text: on Linux it is an ordinary relative name, and
  // making it absolute first would hide the drive letter. The last row expects the working
  // directory to be off any Windows mount.
  const Case cases[] = {
      {"D:\\workers", LINUX_DATA / "runtime/component-workers"},
      {"/media/usb/workers", LINUX_DATA / "runtime/component-workers"},
      {"/srv/workers", "/srv/workers"},
      {"workers", fs::current_path() / "workers"},
  };
  TempDir root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(config_for({{"ZIVURERORED_COMPONENT_WORKER_DIR", c.setting}}, root).component_worker_root, c.expected);
  }
}

TEST(Config, BuildIdComesFromTheTrimmedAsciiFileElseTheVersion) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string expected;
  };
  // Blanks inside the id survive, as in "build 7"; only the ends are trimmed. One byte outside
  // ASCII discards the whole text, not just that character.
  const Case cases[] = {
      {"written by the build", "1.1.5-3f2a9c1d0b7e\n", "1.1.5-3f2a9c1d0b7e"},
      {"blanks around", "  build 7 \r\n", "build 7"},
      {"missing", std::nullopt, "1.1.5"},
      {"empty", " \n", "1.1.5"},
      {"not ascii", "1.1.5-caf\xC3\xA9", "1.1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each row, so that the "missing" row cannot find a file left by an earlier
    // one.
    TempDir root;
    if (c.file) write_file(root / "BUILD_ID.txt", *c.file);
    const Config config = config_for({}, root);
    EXPECT_EQ(config.app_build_id, c.expected);
    EXPECT_EQ(config.app_version, "1.1.5");
  }
}

TEST(Config, EngineAddressLosesTrailingSlashesAndTokenIsTrimmed) {
  struct Case {
    Environment env;
    std::string url;
    std::string token;
  };
  const Case cases[] = {
      {{}, "http://127.0.0.1:8001", ""},
      {{{"ACESTEP_API_URL", ""}}, "http://127.0.0.1:8001", ""},
      {{{"ACESTEP_API_URL", "http://10.0.0.2:9000/"}}, "http://10.0.0.2:9000", ""},
      {{{"ACESTEP_API_URL", "http://h:1/api///"}}, "http://h:1/api", ""},
      {{{"ACESTEP_API_TOKEN", "  sk-1 \n"}}, "http://127.0.0.1:8001", "sk-1"},
  };
  TempDir root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + "|" + c.token);
    const Config config = config_for(c.env, root);
    EXPECT_EQ(config.ace_step_url, c.url);
    EXPECT_EQ(config.ace_step_token, c.token);
  }
}

// The start-stopping message for an upload limit, or "" (and a failure) when the limit is taken.
std::string upload_limit_refusal(const TempDir& root, const char* text) {
  try {
    config_for({{"MAX_UPLOAD_BYTES", text}}, root);
  } catch (const ConfigError& error) {
    return error.what();
  }
  // Records the failure without ending the test, so the caller's loop still tries its remaining
  // texts.
  ADD_FAILURE() << "no ConfigError for " << text;
  return "";
}

// The sound-effect worker's time limit: 30 minutes unless set; a value that would disable the
// limit or overflow the deadline stops the start.
TEST(Config, SoundEffectTimeLimitIsPositiveSeconds) {
  TempDir root;
  EXPECT_EQ(config_for({}, root).sfx_worker_time_limit, std::chrono::seconds(1800));
  EXPECT_EQ(config_for({{"ZIVURERORED_SFX_TIME_LIMIT_SECONDS", " 90 "}}, root).sfx_worker_time_limit,
            std::chrono::seconds(90));
  // The twenty-digit number does not fit a 64-bit integer, so it has to be refused while parsing
  // and must not wrap round to an acceptable value.
  for (const char* text : {"0", "-5", "zehn", "1.5", "99999999999999999999", "604801"}) {
    SCOPED_TRACE(text);
    try {
      config_for({{"ZIVURERORED_SFX_TIME_LIMIT_SECONDS", text}}, root);
      ADD_FAILURE() << "no ConfigError";
    } catch (const ConfigError& error) {
      // The full message is compared, including the value exactly as the user wrote it.
      EXPECT_EQ(std::string(error.what()),
                std::string("ZIVURERORED_SFX_TIME_LIMIT_SECONDS muss eine ganze Zahl von Sekunden größer als 0 sein, "
                            "gefunden: \"") + text + "\".");
    }
  }
}

TEST(Config, UploadLimitIsAnInteger) {
  TempDir root;
  // An underscore is accepted only singly between digits, so "1_000_000" passes while "1__0" and
  // "_1" are refused below. The last row is 2 to the power of 40, showing that the upper bound
  // itself is still allowed.
  const std::pair<const char*, std::int64_t> valid[] = {
      {"", 209715200}, {"1048576", 1048576}, {" 42 ", 42}, {"+7", 7}, {"1_000_000", 1000000},
      {"1099511627776", MAX_UPLOAD_LIMIT},
  };
  for (const auto& [text, expected] : valid) {
    SCOPED_TRACE(text);
    EXPECT_EQ(config_for({{"MAX_UPLOAD_BYTES", text}}, root).max_upload_bytes, expected);
  }
  EXPECT_EQ(config_for({}, root).max_upload_bytes, 209715200);

  // Texts that yield no integer at all get a message without a range; twenty nines belong here
  // because they exceed 64 bits.
  for (const char* text : {"abc", "12.5", "1e6", "200MB", "1__0", "_1", "99999999999999999999", "-"}) {
    SCOPED_TRACE(text);
    const std::string message = upload_limit_refusal(root, text);
    EXPECT_NE(message.find("MAX_UPLOAD_BYTES muss eine ganze Zahl sein"), std::string::npos) << message;
    EXPECT_NE(message.find(std::string("\"") + text + "\""), std::string::npos) << message;
  }
  // Zero, a negative limit, or one so large that adding the framing allowance overflows would
  // silently lift the upload limits instead of enforcing them.
  for (const char* text : {"0", "-1", "-209715200", "1099511627777", "9223372036854775807"}) {
    SCOPED_TRACE(text);
    const std::string message = upload_limit_refusal(root, text);
    // These texts do parse, so the message names the allowed range instead. 1099511627777 is just
    // one above the bound, and 9223372036854775807 is the largest value a signed 64-bit integer
    // holds.
    EXPECT_NE(message.find("MAX_UPLOAD_BYTES muss eine ganze Zahl zwischen 1 und 1099511627776"), std::string::npos)
        << message;
    EXPECT_NE(message.find(std::string("\"") + text + "\""), std::string::npos) << message;
  }
}

TEST(Config, BaseDirectoriesAreCreatedWithTheirParents) {
  TempDir temp;
  // Neither a nor a/b exists yet, so creating the data folder has to create its parents too.
  const Config config = load_config(temp.path(), {{"ZIVURERORED_DATA_DIR", (temp / "a/b/data").string()}});

  create_base_directories(config);

  for (const fs::path& folder : {config.data_dir, config.music_dir, config.voice_dir, config.take_dir,
                                 config.album_dir, config.album_cover_dir}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
  // The component log folder lies under the data folder here but is left to the code that writes
  // into it.
  EXPECT_FALSE(fs::exists(config.profile_log_dir));

  // A regular file sits where the data folder should go, so creation fails and has to surface as
  // ConfigError, not as a filesystem exception.
  write_file(temp / "blocked", "a file where a folder should go");
  const Config blocked = load_config(temp.path(), {{"ZIVURERORED_DATA_DIR", (temp / "blocked").string()}});
  EXPECT_THROW(create_base_directories(blocked), ConfigError);
}

TEST(ProjectRoot, SupervisorsRootWinsOverTheExecutablesPlace) {
  // The executable lies in a folder directly below the root, so the root is two steps up from its
  // path.
  const fs::path from_executable = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  EXPECT_EQ(resolve_project_root({{"ZIVURERORED_PROJECT_ROOT", "/opt/staged/root/"}}), "/opt/staged/root");
  EXPECT_EQ(resolve_project_root({{"ZIVURERORED_PROJECT_ROOT", ""}}), from_executable);
  EXPECT_EQ(resolve_project_root({}), from_executable);
}

TEST(ProcessEnvironment, SplitsAtTheFirstEqualsSign) {
  ASSERT_EQ(setenv("ZIVUR_CONFIG_TEST_VALUE", "a=b=c", 1), 0);
  const Environment env = process_environment();
  // Removed before the checks, so a failing assertion cannot leave the variable behind; the map is
  // a snapshot and still holds the value.
  unsetenv("ZIVUR_CONFIG_TEST_VALUE");
  ASSERT_TRUE(env.contains("ZIVUR_CONFIG_TEST_VALUE"));
  EXPECT_EQ(env.at("ZIVUR_CONFIG_TEST_VALUE"), "a=b=c");
}

}  // namespace
}  // namespace studio
