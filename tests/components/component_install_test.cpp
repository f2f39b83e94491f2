// Component updates over real HTTP as root: the real Vocal-FX worker and status writer, started as
// the service user that the configuration names, with a stand-in installer that waits for the
// test's signal and then writes the ready marker. That account is created for these tests when it
// is missing and removed again; CTest runs them under the same lock as the other suites that do so.

#include "components/component_install.h"
#include "components/component_routes.h"
#include "http/router.h"
#include "http/test_server.h"
#include "proc/process.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/temp_dir.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// Not the product's default account: the workers must run as whatever the setting names.
constexpr std::string_view SERVICE_USER = "zivur-worker";
constexpr std::string_view SERVICE_HOME = "/home/zivur-worker";

int run_command(const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.executable = argv.front();
  options.argv = argv;
  options.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  return run_captured(options, 60s).return_code;
}

bool account_exists() { return ::getpwnam(std::string(SERVICE_USER).c_str()) != nullptr; }

// Creates the service user for the run when it is missing, and removes only one it created.
class ServiceUser : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0 || account_exists()) return;
    created_ = run_command({"/usr/sbin/useradd", "--create-home", "--home-dir", std::string(SERVICE_HOME), "--shell",
                            "/bin/bash", std::string(SERVICE_USER)}) == 0;
  }
  void TearDown() override {
    if (created_) run_command({"/usr/sbin/userdel", "--remove", std::string(SERVICE_USER)});
  }

 private:
  bool created_ = false;
};

[[maybe_unused]] auto* const service_user = ::testing::AddGlobalTestEnvironment(new ServiceUser);

void copy_tool(const fs::path& root, const std::string& name) {
  fs::copy_file(fs::path(ZIVUR_SOURCE_DIR) / "tools" / name, root / "tools" / name);
}

class ComponentInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starts workers as the service user, which needs root";
    if (!account_exists()) GTEST_SKIP() << "the service user could not be created";
    char pattern[] = "/tmp/zivur-component-install.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    const fs::path root = base_ / "root";
    fs::create_directories(root / "tools");
    for (const char* name : {"install_vocal_fx_worker.sh", "install_sfx_worker.sh", "install_worker.bash",
                             "write_install_status", "demucs_compat_runner"}) {
      copy_tool(root, name);
    }
    // The stand-in installer: records who runs it, waits for the signal, then installs.
    const std::string installer =
        "#!/usr/bin/env bash\n"
        "env_dir=$(dirname \"$ZIVURERORED_VOCAL_STATUS_FILE\")\n"
        "id -un > \"$env_dir/installer-user\"\n"
        "echo \"installer started with $*\"\n"
        "while [ ! -e " + (base_ / "go").string() + " ]; do sleep 0.05; done\n"
        "mkdir -p \"$env_dir/bin\" && ln -sf /usr/bin/true \"$env_dir/bin/python\"\n"
        "touch \"$env_dir/.zivurerored-vocal-fx-ready-v6\"\n";
    for (const char* name : {"install_vocal_fx.sh", "install_sfx.sh"}) testing::write_file(root / "tools" / name, installer);

    config_.root = root;
    config_.data_dir = base_ / "data";
    config_.log_dir = base_ / "logs";
    config_.profile_log_dir = base_ / "component-logs";
    config_.linux_data_dir = base_ / "linux-data";
    config_.component_worker_root = base_ / "workers";
    config_.component_update_state_file = root / ".runtime" / "component-updates.json";
    config_.base_python = "/usr/bin/python3";
    config_.service_user = std::string(SERVICE_USER);
    config_.search_path = "/usr/sbin:/usr/bin:/sbin:/bin";
    config_.engine_dir = base_ / "engine" / "ACE-Step";
    config_.moss_repo_dir = base_ / "engine" / "MOSS-TTS";
    const fs::path vocal = base_ / "vocalfx";
    config_.vocal_fx_python = vocal / "bin/python";
    config_.vocal_fx_ready_marker = vocal / ".zivurerored-vocal-fx-ready-v6";
    config_.vocal_fx_install_lock = vocal / ".zivurerored-vocal-fx-installing";
    config_.vocal_fx_status_file = vocal / ".zivurerored-vocal-fx-status.json";
    config_.vocal_fx_install_log = config_.profile_log_dir / "vocal-fx-install.log";
    const fs::path sfx = base_ / "sfx";
    config_.sfx_python = sfx / "bin/python";
    config_.sfx_ready_marker = sfx / ".zivurerored-ready-v3";
    config_.sfx_install_lock = sfx / ".zivurerored-moss-installing";
    config_.sfx_status_file = sfx / ".zivurerored-moss-status.json";
    config_.sfx_install_log = config_.log_dir / "moss-install.log";
  }
  void TearDown() override {
    if (base_.empty()) return;
    testing::write_file(base_ / "go", "");
    // The worker removes its lock when it ends; give it the time, then clear up.
    for (int i = 0; i < 100 && fs::exists(config_.vocal_fx_install_lock); ++i) std::this_thread::sleep_for(50ms);
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  json updates(int port) {
    const auto answer = testing::request(port, "GET", "/api/system/updates");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body);
  }

  fs::path base_;
  Config config_;
};

uid_t service_uid() { return ::getpwnam(std::string(SERVICE_USER).c_str())->pw_uid; }

TEST_F(ComponentInstallTest, WorkerRunsAsServiceUserFromInstallingToReady) {
  // A lock left by a worker that died long ago must not block the update.
  fs::create_directories(config_.vocal_fx_install_lock);
  testing::write_file(config_.vocal_fx_install_lock / "pid", "999999999\n");

  Router router;
  register_component_routes(router, config_);
  testing::TestServer server(std::move(router));

  auto answer = testing::request(server.port(), "POST", "/api/system/updates/vocal-fx/install");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json::parse(answer.body),
            (json{{"ok", true},
                  {"component", "vocal-fx"},
                  {"state", "installing"},
                  {"message", "KI-Vocal-FX / Demucs wurde zur Aktualisierung gestartet."}}));

  json item = updates(server.port())["components"][1];
  EXPECT_EQ(item["runtime_state"], "installing") << item.dump();
  EXPECT_EQ(item["can_install"], false);

  answer = testing::request(server.port(), "POST", "/api/system/updates/vocal-fx/install");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(json::parse(answer.body)["detail"], "KI-Vocal-FX / Demucs wird bereits bearbeitet.");

  // The staged worker and the log belong to the service user; the installer runs as that user.
  const fs::path staged = config_.component_worker_root / "vocal-fx" / "install_vocal_fx_worker.sh";
  struct stat info {};
  ASSERT_EQ(::lstat(staged.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, service_uid());
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  const fs::path installer_user = config_.vocal_fx_status_file.parent_path() / "installer-user";
  std::string user;
  for (int i = 0; i < 100 && (user.empty() || user.back() != '\n'); ++i) {
    std::this_thread::sleep_for(50ms);
    user = fs::exists(installer_user) ? testing::read_file(installer_user) : "";
  }
  EXPECT_EQ(user, std::string(SERVICE_USER) + "\n");
  ASSERT_EQ(::stat(config_.vocal_fx_install_log.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, service_uid());

  testing::write_file(base_ / "go", "");
  for (int i = 0; i < 200 && item["runtime_state"] == "installing"; ++i) {
    std::this_thread::sleep_for(100ms);
    item = updates(server.port())["components"][1];
  }
  EXPECT_EQ(item["runtime_state"], "ready") << item.dump();
  EXPECT_EQ(item["runtime_message"], "KI-Vocal-FX (Demucs / FFmpeg) ist einsatzbereit.");
  EXPECT_EQ(item["can_install"], true);
  EXPECT_FALSE(fs::exists(config_.vocal_fx_install_lock));
  const std::string log = testing::read_file(config_.vocal_fx_install_log);
  EXPECT_NE(log.find("installer started with /usr/bin/python3 " + config_.vocal_fx_install_log.string()), std::string::npos)
      << log;
}

TEST_F(ComponentInstallTest, RefusedStartsLeaveNoLock) {
  Router router;
  register_component_routes(router, config_);
  testing::TestServer server(std::move(router));

  auto answer = testing::request(server.port(), "POST", "/api/system/updates/torch/install");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(json::parse(answer.body)["detail"], "Diese Komponente kann nicht separat aktualisiert werden.");

  // An account that does not exist: refused before anything is created, the environment folder
  // that would hold the lock included.
  config_.service_user = "zivur-no-such-account";
  answer = testing::request(server.port(), "POST", "/api/system/updates/vocal-fx/install");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(json::parse(answer.body)["detail"],
            "Komponentenupdate kann nicht sicher gestartet werden: Der WSL-Laufzeitbenutzer 'zivur-no-such-account' "
            "fehlt.");
  EXPECT_FALSE(fs::exists(config_.vocal_fx_install_lock.parent_path()));
  EXPECT_FALSE(fs::exists(config_.component_worker_root));
  config_.service_user = std::string(SERVICE_USER);

  // Without runuser on the server's PATH the worker cannot be started as the service user.
  fs::create_directories(base_ / "bin");
  fs::create_symlink("/bin/bash", base_ / "bin/bash");
  config_.search_path = (base_ / "bin").string();
  answer = testing::request(server.port(), "POST", "/api/system/updates/moss/install");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(json::parse(answer.body)["detail"],
            "Komponentenupdate kann nicht sicher gestartet werden: runuser wurde nicht gefunden; Komponentenupdates "
            "können nicht als Laufzeitbenutzer starten.");
  EXPECT_FALSE(fs::exists(config_.sfx_install_lock));

  // A staged script that is missing fails the start after the lock was taken; it is given back.
  config_.search_path = "/usr/sbin:/usr/bin:/sbin:/bin";
  fs::remove(config_.root / "tools" / "install_sfx.sh");
  answer = testing::request(server.port(), "POST", "/api/system/updates/moss/install");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(json::parse(answer.body)["detail"], "Update konnte nicht gestartet werden: Komponenten-Skript fehlt: " +
                                                    (config_.root / "tools" / "install_sfx.sh").string());
  EXPECT_FALSE(fs::exists(config_.sfx_install_lock));

  // A worker that ends before it takes the lock: the server gives the lock back and says why.
  testing::write_file(config_.root / "tools" / "install_sfx.sh", "exit 0\n");
  testing::write_file(config_.root / "tools" / "install_sfx_worker.sh", "exit 3\n");
  answer = testing::request(server.port(), "POST", "/api/system/updates/moss/install");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(json::parse(answer.body)["detail"],
            "Update konnte nicht gestartet werden: Update-Worker wurde sofort mit Exitcode 3 beendet. Siehe "
            "moss-install.log.");
  EXPECT_FALSE(fs::exists(config_.sfx_install_lock));
}

}  // namespace
}  // namespace studio
