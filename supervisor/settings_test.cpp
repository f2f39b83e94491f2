/*
 * Checks how the supervisor turns environment variables and files in the project root into
 * settings, and those settings into the environment of its services. The variables are passed in
 * as maps and the folders are temporary, so the results do not depend on the variables of the
 * machine running the tests. The last test also loads the studio's own configuration from the same
 * input and compares the two.
 */
#include "settings.h"

#include "system/system_info.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using studio::testing::TempDir;
using studio::testing::write_file;

TEST(AllocatorSetting, LegacyValuesAndExpandableSegments) {
  struct Case {
    Environment env;
    std::string expected;
  };
  // With both names set, the legacy value is ignored rather than merged. An expandable_segments
  // entry that is already there stays as it is, even when it says False. The value ",," is empty
  // once its commas are stripped, so the appended entry stands without a leading comma.
  const Case cases[] = {
      {{}, "expandable_segments:True"},
      {{{"PYTORCH_CUDA_ALLOC_CONF", "max_split_size_mb:128"}}, "max_split_size_mb:128,expandable_segments:True"},
      {{{"PYTORCH_CUDA_ALLOC_CONF", " legacy:1 "}, {"PYTORCH_ALLOC_CONF", "current:2"}},
       "current:2,expandable_segments:True"},
      {{{"PYTORCH_ALLOC_CONF", "expandable_segments:False"}}, "expandable_segments:False"},
      {{{"PYTORCH_ALLOC_CONF", ",,"}}, "expandable_segments:True"},
  };
  for (const Case& c : cases) EXPECT_EQ(allocator_setting(c.env), c.expected);
}

TEST(ServiceEnvironment, PrefixesPathsAndDropsTheLegacyAllocatorName) {
  Settings settings;
  settings.root = "/opt/zivur";
  settings.python = "/venv/bin/python";
  settings.data_dir = "/data";
  const Environment env = service_environment(
      {{"PATH", "/usr/bin"}, {"PYTHONPATH", "/lib/py"}, {"PYTORCH_CUDA_ALLOC_CONF", "max_split_size_mb:128"},
       {"KEEP", "me"}},
      settings);
  // The interpreter's folder comes first, so a program found there wins over one of the same name
  // in /usr/bin.
  EXPECT_EQ(env.at("PATH"), "/venv/bin:/usr/bin");
  EXPECT_EQ(env.at("PYTHONPATH"), "/opt/zivur:/lib/py");
  EXPECT_EQ(env.at("PYTORCH_ALLOC_CONF"), "max_split_size_mb:128,expandable_segments:True");
  // The legacy value lives on under the current name only; passing both would hand the services
  // two settings for one thing.
  EXPECT_EQ(env.count("PYTORCH_CUDA_ALLOC_CONF"), 0u);
  EXPECT_EQ(env.at("HOME"), "/data/runtime-home");
  EXPECT_EQ(env.at("MIOPEN_LOCKFILE_DIR"), "/data/runtime-home/.config/miopen/miopen-lockfiles");
  EXPECT_EQ(env.at("ACESTEP_ROCM_DTYPE"), "bfloat16");
  EXPECT_EQ(env.at("ZIVURERORED_DATA_DIR"), "/data");
  EXPECT_EQ(env.at("KEEP"), "me");
}

// The interpreter of a virtual environment is a link to the system interpreter; following it
// would start the engine outside its environment. The root, on the other hand, is resolved.
TEST(LoadSettings, KeepsTheInterpreterLinkButResolvesTheRoot) {
  TempDir temp;
  fs::create_directories(temp / "venv/bin");
  // The link's target need not exist, because the expected path is the link itself.
  fs::create_symlink("/usr/bin/python3", temp / "venv/bin/python");
  fs::create_directories(temp / "real-root/tools");
  fs::create_directory_symlink(temp / "real-root", temp / "root-link");
  write_file(temp / "real-root/VERSION.txt", " 1.1.5\n");
  write_file(temp / "real-root/BUILD_ID.txt", "1.1.5-abc\n");

  // No project root variable is given, so the root comes from the program path:
  // root-link/tools/launcher leads to root-link, which resolves to real-root.
  const Settings settings = load_settings(
      {{"ZIVURERORED_PYTHON", (temp / "venv/bin/python").string()},
       {"ZIVURERORED_EXTERNAL_BROWSER", " Yes "},
       {"ZIVURERORED_SERVER_PROGRAM", (temp / "cache/bin/main").string()}},
      (temp / "root-link/tools/launcher").string());
  EXPECT_EQ(settings.root, temp / "real-root");
  EXPECT_EQ(settings.server_program, temp / "cache/bin/main");
  EXPECT_EQ(settings.python, temp / "venv/bin/python");
  EXPECT_TRUE(settings.python_explicit);
  EXPECT_EQ(settings.app_version, "1.1.5");
  EXPECT_EQ(settings.build_id, "1.1.5-abc");
  // " Yes " counts as true, so surrounding blanks and upper case must not matter.
  EXPECT_TRUE(settings.external_browser);
}

TEST(LoadSettings, LegacyNamesAndDefaults) {
  TempDir temp;
  write_file(temp / "root/BUILD_ID.txt", "1.1.5-\xc3\xa4\n");  // not ASCII: the version stands in
  // The tilde in the interpreter path expands through the HOME passed here, which is why
  // temp/py/bin/python is expected below.
  const Settings settings = load_settings({{"VELMARANT_PROJECT_ROOT", (temp / "root").string()},
                                           {"VELMARANT_ENGINE_DIR", (temp / "engine").string()},
                                           {"HOME", temp.path().string()},
                                           {"VELMARANT_PYTHON", "~/py/bin/python"}},
                                          "launcher");
  EXPECT_EQ(settings.root, temp / "root");
  EXPECT_EQ(settings.engine_dir, temp / "engine");
  EXPECT_EQ(settings.python, temp / "py/bin/python");
  // No VERSION.txt was written, so this is the built-in fallback version; it has to be changed
  // here together with that fallback.
  EXPECT_EQ(settings.app_version, "1.1.5");
  EXPECT_EQ(settings.build_id, "1.1.5");
  EXPECT_EQ(settings.log_dir, DEFAULT_LOG_DIR);
  EXPECT_FALSE(settings.external_browser);

  // Without an interpreter variable the default path is used and python_explicit stays false,
  // which tells a default from a path somebody chose.
  const Settings plain = load_settings({{"ZIVURERORED_PROJECT_ROOT", (temp / "root").string()}}, "x");
  EXPECT_EQ(plain.python, DEFAULT_PYTHON);
  EXPECT_FALSE(plain.python_explicit);
  EXPECT_EQ(plain.server_program, temp / "root/app/main");
}

// Systemkonfiguration offers the web server's log; it must be the file the supervisor appends the
// server's output to, in the log folder both take from the same environment.
TEST(LoadSettings, TheStudioOffersTheWebLogTheSupervisorWrites) {
  TempDir temp;
  write_file(temp / "root/VERSION.txt", "1.1.5\n");
  const Environment env{{"ZIVURERORED_PROJECT_ROOT", (temp / "root").string()},
                        {"ZIVURERORED_LOG_DIR", (temp / "logs").string()},
                        {"HOME", temp.path().string()}};
  const Settings settings = load_settings(env, "launcher");
  const auto offered = studio::find_system_log(studio::load_config(temp / "root", env), "studio-web");
  // Stops the test here when nothing is offered, since the next check dereferences the result.
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(offered->candidates, std::vector<fs::path>{settings.web_log()});
  // web_log() takes its name from a constant, so the literal is what notices a renamed log file.
  EXPECT_EQ(settings.web_log().filename(), "zivurerored-web.log");
}

}  // namespace
}  // namespace supervisor
