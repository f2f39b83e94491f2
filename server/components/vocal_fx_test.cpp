/*
 * Checks vocal_fx_processor_ready() against small placeholder files in a temporary directory. A
 * loop rebuilds the full set and takes one piece away per round; the steps after it bring ffmpeg
 * back, first without and then with its execute bit.
 */
#include "components/component_status.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace studio {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(VocalFxReadiness, NeedsEnvironmentMarkerRunnerAndFfmpeg) {
  TempDir temp;
  Config config;
  config.root = temp / "root";
  config.vocal_fx_python = temp / "venv" / "bin" / "python";
  config.vocal_fx_ready_marker = temp / "venv" / ".zivurerored-vocal-fx-ready-v6";
  config.search_path = (temp / "bin").string();
  const fs::path ffmpeg = temp / "bin" / "ffmpeg";
  // ffmpeg has to stay last: the loop's final round leaves it missing, and the steps below reach
  // it through pieces.back().
  const std::vector<fs::path> pieces = {config.vocal_fx_python, config.vocal_fx_ready_marker,
                                        demucs_runner_path(config), ffmpeg};
  EXPECT_EQ(demucs_runner_path(config), temp / "root" / "tools" / "demucs_compat_runner");

  // Each piece missing on its own keeps the processor unready.
  for (std::size_t missing = 0; missing < pieces.size(); ++missing) {
    for (const fs::path& piece : pieces) {
      fs::create_directories(piece.parent_path());
      write_file(piece, "#!/bin/sh\n");
      chmod(piece.c_str(), 0755);
    }
    fs::remove(pieces[missing]);
    EXPECT_FALSE(vocal_fx_processor_ready(config)) << pieces[missing];
  }
  // Created anew after its removal, so it lacks the execute bit set in the loop.
  write_file(pieces.back(), "#!/bin/sh\n");
  EXPECT_FALSE(vocal_fx_processor_ready(config)) << "an ffmpeg that cannot run";
  chmod(pieces.back().c_str(), 0755);
  EXPECT_TRUE(vocal_fx_processor_ready(config));
}

}  // namespace
}  // namespace studio
