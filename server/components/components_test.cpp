/*
 * Checks the component status rules, the friendly error texts, both update probes, the cached
 * update list and the opening of logs against real processes, real git repositories and real
 * files. Each fixture points paths at a temporary folder, arranges files there, calls the function
 * under test and compares the returned fields or texts. Lock tests start live, dead and zombie
 * processes, because the lock rules look at what the pid files name. The probe fixtures need no
 * network for what they assert: one compares against a local bare repository, the other runs a
 * shell script in place of Python. The log tests redirect TMPDIR for the whole process and restore
 * it afterwards.
 */
#include "components/component_install.h"
#include "components/component_status.h"
#include "components/component_updates.h"

#include "proc/process.h"
#include "tests/support/temp_dir.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testing::TempDir;
using testing::write_file;

// A child that runs until the test ends, killed and reaped by the destructor.
class Child {
 public:
  // Runs argv[0] as the executable with a fixed PATH, then waits until /proc shows the new command
  // line. Without that wait a test could look for the worker script's name while the command line
  // is still empty.
  explicit Child(const std::vector<std::string>& argv) {
    SpawnOptions options;
    options.executable = argv.front();
    options.argv = argv;
    options.env = {"PATH=/usr/bin:/bin"};
    identity_ = spawn_process(options);
    // The start returns once the exec has closed the error pipe, which the kernel does before it
    // sets up the new command line: until then /proc shows an empty one.
    const std::string proc = "/proc/" + std::to_string(identity_.pid);
    // A zombie also has an empty command line, so without this check a short command such as
    // /bin/true would use up the whole wait. In /proc/<pid>/stat the state letter follows the
    // command name in parentheses, hence the search for ") Z ".
    const auto ended = [&] { return testing::read_file(proc + "/stat").find(") Z ") != std::string::npos; };
    // At most 1000 rounds of 5 ms, about 5 seconds; after that the constructor returns even if the
    // command line is still empty.
    for (int i = 0; i < 1000 && !ended() && testing::read_file(proc + "/cmdline").empty(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }
  // The negative pid signals the whole process group, so the `sleep` that a worker script's shell
  // has forked ends along with the shell. The waitpid afterwards collects the killed child so that
  // it does not stay behind as a zombie.
  ~Child() {
    ::kill(-identity_.pid, SIGKILL);
    ::waitpid(identity_.pid, nullptr, 0);
  }
  pid_t pid() const { return identity_.pid; }
  // The start time tells this process apart from a later one that gets the same pid, which is why
  // the lock stores it next to the pid.
  std::uint64_t ticks() const { return identity_.start_ticks; }

 private:
  ProcessIdentity identity_;
};

// The mode is set after writing, since a newly written file is not executable. Only the owner may
// run it; group and others can read it.
void make_executable(const fs::path& file, const std::string& content) {
  write_file(file, content);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// The component's folder with its status document and lock directory, and the processes that the
// lock's pid files name.
class ComponentStateTest : public ::testing::Test {
 public:
  // Public, as are the helpers below, because the case table's lambdas reach the fixture through a
  // plain ComponentStateTest reference, and the test class derived from it could not use protected
  // members that way.
  fs::path status() const { return temp_ / "status.json"; }
  fs::path lock() const { return temp_ / "lock"; }

  // A live process whose command line names the worker script.
  pid_t live_worker() {
    // The trailing `true` keeps the shell from replacing itself with `sleep` as its last command.
    // The shell therefore stays alive with the script's path on its command line, which is what
    // the worker check looks for.
    make_executable(temp_ / "install_vocal_fx_worker.sh", "sleep 60\ntrue\n");
    children_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", (temp_ / "install_vocal_fx_worker.sh").string()}));
    return children_.back()->pid();
  }
  // A live process that carries no worker name.
  const Child& live_other() {
    // The command line is just `/bin/sleep 60`, so start ticks are the one thing that can tie this
    // process to a lock.
    children_.push_back(std::make_unique<Child>(std::vector<std::string>{"/bin/sleep", "60"}));
    return *children_.back();
  }
  // A process that has ended and been reaped.
  pid_t dead_pid() {
    // Polls until the exit has been seen; the pid is copied into the return value before the
    // destructor of `ended` runs.
    Child ended({"/bin/true"});
    while (!poll_exit(ended.pid())) std::this_thread::sleep_for(5ms);
    return ended.pid();
  }
  // A process that has ended but is not reaped yet, with its start ticks.
  ProcessIdentity zombie() {
    // Spawned without Child, whose destructor would reap the process as soon as this function
    // returns. The start ticks are taken at the spawn, so a case can write a matching "pid.start".
    SpawnOptions options;
    options.executable = "/bin/true";
    options.argv = {"/bin/true"};
    const ProcessIdentity identity = spawn_process(options);
    // Remembered so that TearDown can reap it; until then the entry in /proc stays and the pid
    // cannot be reused.
    zombies_.push_back(identity.pid);
    // Waits up to 200 times 5 ms, about one second, for state Z. Returning earlier could hand the
    // case a process that is still running, and with matching start ticks it would count as a live
    // worker.
    for (int i = 0; i < 200; ++i) {
      std::ifstream stat("/proc/" + std::to_string(identity.pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      if (line.find(") Z ") != std::string::npos) break;
      std::this_thread::sleep_for(5ms);
    }
    return identity;
  }
  // Adds a newline, as a shell's `echo` would, so reading the pid and tick files has to cope with
  // a line end. The first call in a case also brings the lock directory into being, since the loop
  // removes it before arranging.
  void lock_file(const std::string& name, const std::string& content) { write_file(lock() / name, content + "\n"); }

  // Reaps just the zombies; the processes in children_ are killed and reaped by their own
  // destructors.
  void TearDown() override {
    for (const pid_t pid : zombies_) ::waitpid(pid, nullptr, 0);
  }

 protected:
  // Declared before children_ and therefore destroyed after it: the worker shells are dead before
  // the folder with their script is deleted.
  TempDir temp_;
  std::vector<std::unique_ptr<Child>> children_;
  std::vector<pid_t> zombies_;
};

// Runs one table of situations through component_install_state and compares all four result
// fields. Several cases set signals against each other, such as a live worker with a ready marker,
// so they fix which signal wins and not just what each one means alone.
TEST_F(ComponentStateTest, RulesApplyInOrder) {
  struct Case {
    std::string name;
    // Puts the lock files in place; an empty lambda leaves the case without a lock directory.
    std::function<void(ComponentStateTest&)> arrange;
    // The raw text of the status document; an empty string means that no file exists, not that the
    // file is empty.
    std::string status;
    // Passed straight to the function; no marker file is written in this test.
    bool ready;
    std::string label;
    ComponentState expected;
  };
  // The message shared by the cases in which a lock directory exists but no live process holds it.
  const std::string stopped =
      "Der Installationsprozess ist nicht mehr aktiv. Beim nächsten Programmstart wird die Einrichtung erneut versucht.";
  // The expected values follow the field order state, phase, message, error. In the first case the
  // status has no phase, so "ready" appears as the phase too, while "Fertig." is taken over as the
  // message. In the second there is no document at all and the message is built from the label.
  const std::vector<Case> cases = {
      {"ready marker without lock", [](auto&) {}, R"({"state":"ready","message":"Fertig."})", true, "KI-Vocal-FX",
       {"ready", "ready", "Fertig.", ""}},
      {"ready without status message", [](auto&) {}, "", true, "MOSS SoundEffect",
       {"ready", "ready", "MOSS SoundEffect ist einsatzbereit.", ""}},
      {"live worker wins over a ready status and marker",
       [](auto& t) { t.lock_file("pid", std::to_string(t.live_worker())); },
       R"({"state":"ready","phase":"ready","message":"Schon fertig?"})", true, "KI-Vocal-FX",
       {"installing", "ready", "Schon fertig?", ""}},
      {"worker found through launcher.pid",
       [](auto& t) {
         // The first pid file names a dead process, so the search has to go on to launcher.pid
         // instead of giving up.
         t.lock_file("pid", std::to_string(t.dead_pid()));
         t.lock_file("launcher.pid", std::to_string(t.live_worker()));
       },
       "", false, "MOSS SoundEffect", {"installing", "starting", "MOSS SoundEffect wird aktualisiert …", ""}},
      {"matching start ticks count before the command line shows the worker",
       [](auto& t) {
         // A `sleep` process does not mention the script, so this case can pass only through the
         // start ticks.
         const Child& other = t.live_other();
         t.lock_file("pid", std::to_string(other.pid()));
         t.lock_file("pid.start", std::to_string(other.ticks()));
       },
       R"({"phase":"dependencies","message":"Pakete …"})", false, "KI-Vocal-FX",
       {"installing", "dependencies", "Pakete …", ""}},
      {"start ticks that do not match and no worker name",
       [](auto& t) {
         const Child& other = t.live_other();
         t.lock_file("pid", std::to_string(other.pid()));
         // One tick off stands for a pid that now belongs to another process. The process is
         // alive, yet neither ticks nor command line match, so the lock counts as abandoned and
         // even the ready flag does not save the state.
         t.lock_file("pid.start", std::to_string(other.ticks() + 1));
       },
       "", true, "KI-Vocal-FX", {"failed", "worker_stopped", stopped, "Installationssperre ohne aktiven Worker gefunden."}},
      {"lock left by a dead worker beats the ready marker",
       [](auto& t) { t.lock_file("pid", std::to_string(t.dead_pid())); }, "", true, "KI-Vocal-FX",
       {"failed", "worker_stopped", stopped, "Installationssperre ohne aktiven Worker gefunden."}},
      {"a zombie is no worker even with matching start ticks",
       [](auto& t) {
         // Pid and ticks both fit here, so the process state is what rules it out. The status
         // still says "installing", but the outcome is "failed", with the stored error translated
         // for this label.
         const ProcessIdentity z = t.zombie();
         t.lock_file("pid", std::to_string(z.pid));
         t.lock_file("pid.start", std::to_string(z.start_ticks));
       },
       R"({"state":"installing","error":"ModuleNotFoundError: No module named 'einops'"})", false, "KI-Vocal-FX",
       {"failed", "worker_stopped", stopped,
        "Eine benötigte Vocal-FX-Python-Abhängigkeit (einops) fehlt. ZivurErored versucht die Einrichtung beim "
        "nächsten Programmstart erneut. Details stehen im vocal-fx-install.log."}},
      {"a lock being set up is held by its live starter",
       [](auto& t) {
         // There is no `pid` file yet, which is the short phase between creating the lock
         // directory and the worker taking it. Pid and ticks of the starter together hold the
         // lock.
         const Child& starter = t.live_other();
         t.lock_file("starter.pid", std::to_string(starter.pid()));
         t.lock_file("starter.pid.start", std::to_string(starter.ticks()));
       },
       R"({"state":"installing","phase":"starting","message":"Startet."})", false, "MOSS SoundEffect",
       {"installing", "starting", "Startet.", ""}},
      {"a live starter no longer counts once a worker has taken the lock",
       [](auto& t) {
         const Child& starter = t.live_other();
         t.lock_file("starter.pid", std::to_string(starter.pid()));
         t.lock_file("starter.pid.start", std::to_string(starter.ticks()));
         // Once `pid` exists the starter files are out of play. The starter still runs with
         // matching ticks, but the dead worker decides and the result is "failed".
         t.lock_file("pid", std::to_string(t.dead_pid()));
       },
       "", false, "MOSS SoundEffect", {"failed", "worker_stopped", stopped, "Installationssperre ohne aktiven Worker gefunden."}},
      {"pid 1 and text in pid files name no worker",
       [](auto& t) {
         // Process 1 is alive on a running Linux system, so being alive must not be enough to hold
         // a lock. The "abc" below yields no pid at all.
         t.lock_file("pid", "1");
         t.lock_file("launcher.pid", "abc");
       },
       "", false, "MOSS SoundEffect", {"failed", "worker_stopped", stopped, "Installationssperre ohne aktiven Worker gefunden."}},
      {"failed status with its error translated",
       [](auto&) {}, R"({"state":"Failed","phase":"validation","message":"Kaputt.","error":"No module named 'cloudpickle'"})",
       false, "KI-Vocal-FX",
       {"failed", "validation", "Kaputt.",
        "Die Python-Abhängigkeit cloudpickle fehlt. ZivurErored installiert sie bei der Vocal-FX-Reparatur "
        "automatisch nach. Details stehen im vocal-fx-install.log."}},
      {"failed status without fields", [](auto&) {}, R"({"state":"failed"})", false, "MOSS SoundEffect",
       {"failed", "failed", "MOSS SoundEffect konnte nicht eingerichtet werden.", "Details im Installationsprotokoll."}},
      {"installing status without a lock", [](auto&) {}, R"({"state":"installing","error":"raw"})", false,
       "MOSS SoundEffect",
       {"failed", "worker_stopped",
        "Der frühere Installationsprozess wurde beendet. Beim nächsten Programmstart wird die Einrichtung erneut versucht.",
        "raw"}},
      {"cancelled", [](auto&) {}, R"({"state":"cancelled","message":"Abgebrochen."})", false, "MOSS SoundEffect",
       {"not_installed", "not_installed",
        "MOSS SoundEffect ist noch nicht eingerichtet. Beim nächsten Programmstart wird die Einrichtung gestartet.", ""}},
      {"status that is no object", [](auto&) {}, R"(["failed"])", false, "KI-Vocal-FX",
       {"not_installed", "not_installed",
        "KI-Vocal-FX ist noch nicht eingerichtet. Beim nächsten Programmstart wird die Einrichtung gestartet.", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing: the lock and status of the previous case are removed and its
    // processes killed. Otherwise a leftover `pid` file or document would decide the next case.
    fs::remove_all(lock());
    fs::remove(status());
    children_.clear();
    if (!c.status.empty()) write_file(status(), c.status);
    c.arrange(*this);
    // The same script name is passed for the MOSS cases as well, so the differences in wording
    // between cases come from the label alone.
    const ComponentState state =
        component_install_state(status(), lock(), c.ready, "install_vocal_fx_worker.sh", c.label);
    EXPECT_EQ(state.state, c.expected.state);
    EXPECT_EQ(state.phase, c.expected.phase);
    EXPECT_EQ(state.message, c.expected.message);
    EXPECT_EQ(state.error, c.expected.error);
  }
}

// Pins the exact-label rule and the order in which the error patterns are tried, from the specific
// texts down to the general failure message.
TEST(FriendlyComponentError, OnlyTheVocalFxLabelIsTranslated) {
  const std::string log_hint = " Details stehen im vocal-fx-install.log.";
  struct Case {
    std::string label;
    std::string error;
    std::string expected;
  };
  // A longer label such as "KI-Vocal-FX / Demucs" is passed through unchanged, and an empty error
  // stays empty. Mentioning soundfile is not enough for the SoundFile text: a missing module or
  // "libSoundFile NOT FOUND" gets it, while "soundfile 0.12 is too old" ends in the general
  // message. Of the missing modules, cloudpickle has a text of its own; others, like dora.log, are
  // named inside a shared one.
  const std::vector<Case> cases = {
      {"MOSS SoundEffect", "ModuleNotFoundError: No module named 'cloudpickle'",
       "ModuleNotFoundError: No module named 'cloudpickle'"},
      {"KI-Vocal-FX / Demucs", "No module named 'x'", "No module named 'x'"},
      {"KI-Vocal-FX", "", ""},
      {"KI-Vocal-FX", "RuntimeError: TorchCodec is required",
       "Die Demucs-Audiospur konnte nicht geschrieben werden. ZivurErored verwendet jetzt einen eigenen "
       "SoundFile-WAV-Ausgabepfad, der TorchCodec nicht benötigt. Bitte die Vocal-FX-Reparatur einmal abschließen "
       "lassen; Details stehen im vocal-fx-install.log."},
      {"KI-Vocal-FX", "No module named 'soundfile'",
       "Die SoundFile-Ausgabe für den Stimmverzerrer fehlt. Bitte KI-Vocal-FX unter Systemkonfiguration reparieren "
       "lassen; Details stehen im vocal-fx-install.log."},
      {"KI-Vocal-FX", "libSoundFile NOT FOUND",
       "Die SoundFile-Ausgabe für den Stimmverzerrer fehlt. Bitte KI-Vocal-FX unter Systemkonfiguration reparieren "
       "lassen; Details stehen im vocal-fx-install.log."},
      {"KI-Vocal-FX", "soundfile 0.12 is too old", "Die Vocal-FX-Einrichtung ist fehlgeschlagen." + log_hint},
      {"KI-Vocal-FX", "ModuleNotFoundError: No module named \"cloudpickle\"",
       "Die Python-Abhängigkeit cloudpickle fehlt. ZivurErored installiert sie bei der Vocal-FX-Reparatur automatisch "
       "nach." + log_hint},
      {"KI-Vocal-FX", "No module named 'dora.log'",
       "Eine benötigte Vocal-FX-Python-Abhängigkeit (dora.log) fehlt. ZivurErored versucht die Einrichtung beim "
       "nächsten Programmstart erneut." + log_hint},
      // The module rule reads the untranslated text: a folded "no module named" does not count.
      {"KI-Vocal-FX", "no module named 'x'", "Die Vocal-FX-Einrichtung ist fehlgeschlagen." + log_hint},
      {"KI-Vocal-FX", "Exitcode 1.", "Die Vocal-FX-Einrichtung ist fehlgeschlagen." + log_hint},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(friendly_component_error(c.label, c.error), c.expected) << c.label << " / " << c.error;
  }
}

// A configuration whose component files lie in a temporary folder.
Config component_config(const fs::path& base) {
  // Sets paths only and creates nothing, so a component counts as missing until a fixture writes
  // its interpreter and marker. Fields not set here keep their defaults.
  Config config;
  config.root = base / "root";
  config.data_dir = base / "data";
  config.engine_dir = base / "engine" / "ACE-Step";
  config.moss_repo_dir = base / "engine" / "MOSS-TTS";
  config.sfx_python = base / "sfx" / "bin" / "python";
  config.sfx_ready_marker = base / "sfx" / ".zivurerored-ready-v3";
  config.sfx_install_lock = base / "sfx" / ".zivurerored-moss-installing";
  config.sfx_status_file = base / "sfx" / ".zivurerored-moss-status.json";
  config.vocal_fx_python = base / "vocal" / "bin" / "python";
  config.vocal_fx_ready_marker = base / "vocal" / ".zivurerored-vocal-fx-ready-v6";
  config.vocal_fx_install_lock = base / "vocal" / ".zivurerored-vocal-fx-installing";
  config.vocal_fx_status_file = base / "vocal" / ".zivurerored-vocal-fx-status.json";
  // Its folder does not exist at first; the update list test relies on the check to create it
  // along with the cache.
  config.component_update_state_file = config.root / ".runtime" / "component-updates.json";
  // The probe looks for `git` here, which lets a test swap in a different one by changing this
  // single value.
  config.search_path = "/usr/bin:/bin";
  return config;
}

// Runs a shell command line for fixture set-up and fails the test when it fails.
void shell(const std::string& command) {
  SpawnOptions options;
  options.executable = "/bin/sh";
  options.argv = {"/bin/sh", "-c", command};
  // The environment is given in full, so no user or system git configuration can change the
  // outcome. The author and committer must then come from variables, because `git commit` refuses
  // to run without an identity.
  options.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "GIT_CONFIG_NOSYSTEM=1",
                 "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.invalid",
                 "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@example.invalid"};
  const CapturedRun run = run_captured(options, 30s);
  // An ASSERT leaves only the function it stands in: the failure is recorded with the command and
  // its output, but the calling fixture or test carries on.
  ASSERT_EQ(run.return_code, 0) << command << "\n" << run.output;
}

// A bare repository as the remote, a clone of it as the installed checkout.
class MossProbeTest : public ::testing::Test {
 protected:
  // Ends with the remote and the installed checkout on the same commit, the state in which no
  // update is due. The working repository in "work" stays around so that a test can push further
  // commits from it.
  void SetUp() override {
    config_ = component_config(temp_.path());
    remote_ = temp_ / "remote.git";
    config_.moss_repository = remote_.string();
    // Empty files are enough: the MOSS probe tests depend on the interpreter and the marker being
    // there, not on running anything.
    write_file(config_.sfx_python, "");
    write_file(config_.sfx_ready_marker, "");
    const std::string work = (temp_ / "work").string();
    // Joined with && so that the first failing step stops the chain and gives the exit code. The
    // order matters: the bare repository is cloned after the first commit, and the checkout is
    // cloned from the bare one, which becomes its origin.
    shell("git init -q -b main " + work + " && mkdir -p " + work + "/moss_soundeffect_v2 && echo '[project]' > " +
          work + "/moss_soundeffect_v2/pyproject.toml && git -C " + work + " add . && git -C " + work +
          " commit -qm first && git clone -q --bare " + work + " " + remote_.string() + " && git clone -q " +
          remote_.string() + " " + config_.moss_repo_dir.string());
  }
  // Asks git itself for the checkout's commit, so the expected value does not come from the code
  // under test. With "--short" it keeps 7 characters, without an argument the full 40; the cut
  // also drops the newline that git prints.
  std::string head(const std::string& args) {
    SpawnOptions options;
    options.executable = "/usr/bin/git";
    options.argv = {"git", "-C", config_.moss_repo_dir.string(), "rev-parse"};
    if (!args.empty()) options.argv.push_back(args);
    options.argv.push_back("HEAD");
    options.env = {"PATH=/usr/bin:/bin"};
    return run_split(options, 10s).standard_output.substr(0, args.empty() ? 40 : 7);
  }

  TempDir temp_;
  Config config_;
  fs::path remote_;
};

// First compares equal commits, then moves only the remote ahead and expects the same checkout to
// be offered the update.
TEST_F(MossProbeTest, OneMoreRemoteCommitOffersTheUpdate) {
  json item = probe_moss_update(config_);
  EXPECT_EQ(item["check_state"], "checked") << item.dump();
  EXPECT_EQ(item["installed"], true);
  EXPECT_EQ(item["current_version"], head("--short"));
  EXPECT_EQ(item["latest_version"], head("--short"));
  EXPECT_EQ(item["update_available"], false);
  EXPECT_EQ(item["detail"], "MOSS-TTS-Hauptbranch wurde verglichen.");

  const std::string work = (temp_ / "work").string();
  // Pushes from the working repository straight into the bare one. The installed checkout is not
  // fetched, so its HEAD stays at the first commit and the probe has to ask the remote to notice
  // the second.
  shell("echo more >> " + work + "/moss_soundeffect_v2/pyproject.toml && git -C " + work + " commit -qam second && git -C " +
        work + " push -q " + remote_.string() + " main");
  item = probe_moss_update(config_);
  EXPECT_EQ(item["update_available"], true) << item.dump();
  EXPECT_EQ(item["current_version"], head("--short"));
  EXPECT_NE(item["latest_version"], item["current_version"]);
  // The remote commit is shown shortened to the same 7 characters as the local one, so the two can
  // be compared by eye.
  EXPECT_EQ(item["latest_version"].get<std::string>().size(), 7u);
}

// Interpreter and marker are still present, so the missing checkout alone must turn the item into
// "not installed". The check still counts as successful, because a missing component is a finding
// and not an error.
TEST_F(MossProbeTest, MissingCheckoutIsNotInstalledAndOffered) {
  fs::remove_all(config_.moss_repo_dir);
  const json item = probe_moss_update(config_);
  EXPECT_EQ(item["installed"], false);
  EXPECT_EQ(item["current_version"], "nicht installiert");
  EXPECT_EQ(item["update_available"], true);
  EXPECT_EQ(item["check_state"], "checked");
  EXPECT_EQ(item["detail"], "Komponente ist noch nicht vollständig eingerichtet.");
}

// Covers both ways a probe can fail, an error from git and a timeout; each must come back as an
// item with check_state "failed" and no exception.
TEST_F(MossProbeTest, UnreachableRemoteOrHangingGitFailsTheItemOnly) {
  config_.moss_repository = (temp_ / "missing.git").string();
  json item = probe_moss_update(config_);
  EXPECT_EQ(item["check_state"], "failed");
  EXPECT_EQ(item["update_available"], false);
  EXPECT_EQ(item["current_version"], head("--short")) << "the local commit is known before the remote fails";
  EXPECT_EQ(item["latest_version"], "nicht abfragbar");
  const std::string detail = item["detail"];
  // rfind with position 0 can match only at the start, so this is a prefix test; what follows is
  // git's own wording, which differs between versions.
  EXPECT_EQ(detail.rfind("Updateprüfung nicht möglich: ", 0), 0u) << detail;
  EXPECT_NE(detail.find("missing.git"), std::string::npos) << "git's own reason: " << detail;

  // `exec` turns the shell into the sleeping process, so the process the probe started is itself
  // the one that hangs.
  make_executable(temp_ / "slow/git", "#!/bin/sh\nexec sleep 30\n");
  config_.search_path = (temp_ / "slow").string();
  ComponentProbeLimits limits;
  // Shortens just the local limit from its default of 5 seconds, because the first local git call
  // already hangs and the remote one is not reached.
  limits.git_local = 300ms;
  const auto started = std::chrono::steady_clock::now();
  item = probe_moss_update(config_, limits);
  // The bound lies well below the 30 seconds the script sleeps, so it can be met only if the probe
  // stops waiting by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(item["check_state"], "failed");
  // Unlike the unreachable remote above, the hang strikes before the local commit has been read,
  // so there is no version to show.
  EXPECT_EQ(item["current_version"], "nicht installiert");
  EXPECT_NE(item["detail"].get<std::string>().find("Zeitlimit"), std::string::npos) << item.dump();
}

// A stand-in interpreter that answers `-m pip list --outdated --format=json` from a file and records
// its arguments and environment.
class VocalFxProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = component_config(temp_.path());
    // The script writes its arguments and the pip variable to "args", prints "answer" and fails
    // with a message on stderr when a file "fail" exists. The closing `exit 0` is needed because
    // without "fail" the test in brackets is false and its status would become the script's exit
    // code.
    make_executable(config_.vocal_fx_python,
                    "#!/bin/sh\necho \"$* PIP_DISABLE_PIP_VERSION_CHECK=$PIP_DISABLE_PIP_VERSION_CHECK\" > " +
                        (temp_ / "args").string() + "\ncat " + (temp_ / "answer").string() + "\n[ -f " +
                        (temp_ / "fail").string() + " ] && { echo 'ERROR: index unreachable' >&2; exit 1; }\nexit 0\n");
    write_file(config_.vocal_fx_ready_marker, "");
  }
  TempDir temp_;
  Config config_;
};

// Four packages are outdated, but torch and torchaudio must be left out, so the count in the
// summary is 2 and the detail names just PyYAML and dora_search.
TEST_F(VocalFxProbeTest, OffersAllowListedPackagesOnly) {
  write_file(temp_ / "answer",
             R"([{"name":"PyYAML","version":"6.0.1","latest_version":"6.0.2","latest_filetype":"wheel"},
                 {"name":"torch","version":"2.9.1","latest_version":"2.10.0"},
                 {"name":"torchaudio","version":"2.9.1","latest_version":"2.10.0"},
                 {"name":"dora_search","version":"0.1.11","latest_version":"0.1.12"}])");
  json item = probe_vocal_fx_update(config_);
  // Compares the whole line, so an extra or missing pip argument fails the test as well as a
  // missing environment variable.
  EXPECT_EQ(testing::read_file(temp_ / "args"), "-m pip list --outdated --format=json PIP_DISABLE_PIP_VERSION_CHECK=1\n");
  EXPECT_EQ(item["check_state"], "checked");
  EXPECT_EQ(item["installed"], true);
  // The script reports nothing about Demucs or SoundFile, so this text does not come from the pip
  // answer.
  EXPECT_EQ(item["current_version"], "Demucs 4.0.1 · SoundFile 0.13.1");
  EXPECT_EQ(item["latest_version"], "2 sichere Paketaktualisierung(en)");
  EXPECT_EQ(item["update_available"], true);
  EXPECT_EQ(item["detail"], "PyYAML: 6.0.1 → 6.0.2; dora_search: 0.1.11 → 0.1.12");

  // With only a blocked package outdated, the item must read as up to date; the detail explains
  // that such versions stay fixed.
  write_file(temp_ / "answer", R"([{"name":"torch","version":"2.9.1","latest_version":"2.10.0"}])");
  item = probe_vocal_fx_update(config_);
  EXPECT_EQ(item["latest_version"], "Kompatible Pakete aktuell");
  EXPECT_EQ(item["update_available"], false);
  EXPECT_EQ(item["detail"],
            "Keine Aktualisierung innerhalb der freigegebenen Pakete gefunden. GPU-kritische Versionen bleiben fest.");
}

TEST_F(VocalFxProbeTest, BrokenAnswersFailTheItem) {
  struct Case {
    std::string name;
    std::string answer;
    bool fail;
    std::string reason;
  };
  // The first two cases exit with 0 but do not deliver a JSON list, so the exit code alone cannot
  // decide success. Their reasons are checked up to the prefix, while the exit 1 case must also
  // carry what the script wrote to stderr.
  const std::vector<Case> cases = {
      {"not json", "Traceback: something", false, "Paketprüfung nicht möglich: "},
      {"object instead of list", R"({"name":"pyyaml"})", false, "Paketprüfung nicht möglich: "},
      {"exit 1", "", true, "Paketprüfung nicht möglich: ERROR: index unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(temp_ / "answer", c.answer);
    // Removes the switch left by an earlier case; fs::remove does not complain when the file is
    // missing.
    fs::remove(temp_ / "fail");
    if (c.fail) write_file(temp_ / "fail", "");
    const json item = probe_vocal_fx_update(config_);
    EXPECT_EQ(item["check_state"], "failed");
    EXPECT_EQ(item["update_available"], false);
    // The environment exists even though the query failed, so the item says "installiert" and
    // stays distinct from a missing one.
    EXPECT_EQ(item["current_version"], "installiert");
    EXPECT_EQ(item["latest_version"], "nicht abfragbar");
    EXPECT_EQ(item["detail"].get<std::string>().rfind(c.reason, 0), 0u) << item["detail"];
  }
}

// The ready marker is still there, but without the interpreter it does not count. The probe cannot
// run pip in that case and offers the installation instead.
TEST_F(VocalFxProbeTest, MissingEnvironmentIsOfferedForInstallation) {
  fs::remove(config_.vocal_fx_python);
  const json item = probe_vocal_fx_update(config_);
  EXPECT_EQ(item["installed"], false);
  EXPECT_EQ(item["latest_version"], "Installationspaket");
  EXPECT_EQ(item["update_available"], true);
  EXPECT_EQ(item["detail"], "Die isolierte Vocal-FX-Umgebung fehlt und kann hier eingerichtet werden.");
}

// The list shows defaults until the first check, then the stored results; the state of each
// component comes fresh from its files every time.
TEST_F(VocalFxProbeTest, UpdateListMergesCacheAndCurrentState) {
  // No check has run and no cache file exists, so the list has to fill in defaults for both
  // components and leave checked_at null.
  json payload = component_updates_payload(config_);
  EXPECT_TRUE(payload["checked_at"].is_null());
  ASSERT_EQ(payload["components"].size(), 2u);
  EXPECT_EQ(payload["components"][0]["id"], "moss");
  EXPECT_EQ(payload["components"][0]["check_state"], "not_checked");
  EXPECT_EQ(payload["components"][0]["runtime_state"], "not_installed");
  const json vocal = payload["components"][1];
  EXPECT_EQ(vocal["id"], "vocal-fx");
  EXPECT_EQ(vocal["installed"], true) << "ready and not yet checked";
  EXPECT_EQ(vocal["runtime_state"], "ready");

  write_file(temp_ / "answer", "[]");
  // Runs both probes, but this fixture sets up no MOSS checkout, so the assertions look only at
  // the Vocal-FX entry with index 1.
  payload = check_component_updates(config_);
  EXPECT_FALSE(payload["checked_at"].is_null());
  EXPECT_EQ(payload["components"][1]["check_state"], "checked");
  // Reads the file from disk and not the returned payload, to prove that the result was stored for
  // later calls.
  const json cache = json::parse(testing::read_file(config_.component_update_state_file));
  EXPECT_EQ(cache["components"][1]["latest_version"], "Kompatible Pakete aktuell");
  EXPECT_FALSE(fs::exists(config_.component_update_state_file.string() + ".tmp"));

  // A worker now holds the lock: the stored check stays, the state and the button follow the worker.
  make_executable(temp_ / "install_vocal_fx_worker.sh", "sleep 60\ntrue\n");
  Child worker({"/bin/sh", (temp_ / "install_vocal_fx_worker.sh").string()});
  // No "pid.start" is written, so the worker is recognised by the script name on its command line.
  write_file(config_.vocal_fx_install_lock / "pid", std::to_string(worker.pid()) + "\n");
  payload = component_updates_payload(config_);
  EXPECT_EQ(payload["components"][1]["check_state"], "checked");
  EXPECT_EQ(payload["components"][1]["runtime_state"], "installing");
  // The button is blocked per component: the Vocal-FX lock stops a second Vocal-FX worker, while
  // MOSS can still be installed.
  EXPECT_EQ(payload["components"][1]["can_install"], false);
  EXPECT_EQ(payload["components"][0]["can_install"], true);
}

}  // namespace
}  // namespace studio

namespace studio {
namespace {

// Every folder of the log's fallback chain blocked by a file, so that only the temporary folder is
// left; the system's temporary folder is one of the test's own.
class ComponentLogTest : public ::testing::Test {
 protected:
  // A regular file named "blocker" sits where a folder would have to be, so creating anything
  // beneath it fails. This works even when the tests run as root, whom folder permissions would
  // not stop.
  void SetUp() override {
    config_ = component_config(temp_.path());
    write_file(temp_ / "blocker", "");
    config_.profile_log_dir = temp_ / "blocker/profile";
    config_.log_dir = temp_ / "blocker/logs";
    config_.data_dir = temp_ / "blocker/data";
    config_.linux_data_dir = temp_ / "blocker/linux";
    fs::create_directories(temp_ / "tmp");
    const char* old = std::getenv("TMPDIR");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv. An
    // unset and an empty TMPDIR are both stored as an empty string and both end up unset in
    // TearDown.
    old_tmpdir_ = old ? old : "";
    ::setenv("TMPDIR", (temp_ / "tmp").c_str(), 1);
    // Has to match the folder name that the log code builds from the effective user id, for
    // example "nuvrastudio-1000" for user 1000.
    fallback_ = temp_ / "tmp" / ("nuvrastudio-" + std::to_string(::geteuid()));
  }
  void TearDown() override {
    // The environment belongs to the whole test process, so a changed TMPDIR would otherwise carry
    // over into later tests.
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }
  // Returns the exception text. If the open succeeds against expectation, it closes the descriptor
  // and returns "opened" with the path, so the failing assertion shows where the log went.
  std::string open_error(const fs::path& preferred) {
    try {
      const OpenedLog log = open_component_update_log(config_, preferred);
      ::close(log.fd);
      return "opened " + log.path.string();
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  TempDir temp_;
  Config config_;
  std::string old_tmpdir_;
  fs::path fallback_;
};

TEST_F(ComponentLogTest, TemporaryFallbackIsPrivateAndNeverALink) {
  // The preferred folder is blocked as well; only the file name survives and is used again in the
  // fallback folder.
  const fs::path preferred = temp_ / "blocker/preferred/vocal-fx-install.log";
  OpenedLog log = open_component_update_log(config_, preferred);
  ::close(log.fd);
  EXPECT_EQ(log.path, fallback_ / "logs/vocal-fx-install.log");
  // lstat looks at the entry itself, so a link would not be mistaken for the folder it points to.
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // 0700.
  struct stat info {};
  ASSERT_EQ(::lstat(fallback_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // A link planted at the predictable folder is refused, and nothing is written where it points.
  fs::remove_all(fallback_);
  // The target already has a "logs" folder, so following the link would work. The refusal can then
  // be due only to the link and not to a missing folder.
  fs::create_directories(temp_ / "elsewhere/logs");
  fs::create_directory_symlink(temp_ / "elsewhere", fallback_);
  const std::string refused = open_error(preferred);
  EXPECT_EQ(refused.rfind("Kein beschreibbares Komponentenprotokoll gefunden: ", 0), 0u) << refused;
  EXPECT_NE(refused.find(fallback_.string()), std::string::npos) << refused;
  EXPECT_FALSE(fs::exists(temp_ / "elsewhere/logs/vocal-fx-install.log"));

  // Nor is a link in place of the log file itself followed.
  fs::remove(fallback_);
  fs::create_directories(fallback_ / "logs");
  // create_directories applies the umask, which often leaves the folder readable for others.
  // Setting 0700 makes the link at the log file the one thing left to object to.
  fs::permissions(fallback_, fs::perms::owner_all);
  // The target does not exist yet; an open that followed the link with permission to create would
  // produce it, which the last check rules out.
  fs::create_symlink(temp_ / "elsewhere/target.log", fallback_ / "logs/vocal-fx-install.log");
  EXPECT_EQ(open_error(preferred).rfind("Kein beschreibbares Komponentenprotokoll gefunden: ", 0), 0u);
  EXPECT_FALSE(fs::exists(temp_ / "elsewhere/target.log"));
}

// First leaves no usable folder and reads the error text, then opens up two folders and checks
// which one is taken.
TEST_F(ComponentLogTest, WindowsMountIsNeverOpenedAndTheFirstLinuxFolderWins) {
  fs::create_directories(fallback_);
  fs::create_directory_symlink(temp_ / "elsewhere", fallback_ / "logs");  // the temporary fallback refused too
  const std::string refused = open_error("/mnt/c/Users/x/vocal-fx-install.log");
  // The Windows path must not turn up among the reported errors, which shows that it was skipped
  // and not tried and failed.
  EXPECT_EQ(refused.find("/mnt/c"), std::string::npos) << refused;
  // Three reasons joined by '|' contain two separators, so the count shows that the message is
  // limited to the last three.
  EXPECT_EQ(std::count(refused.begin(), refused.end(), '|'), 2) << "the last three errors: " << refused;

  // Neither folder exists yet, so opening the log has to create the chosen one. Both would do, and
  // the result shows that profile_log_dir comes before log_dir while the file name is kept from
  // the preferred path.
  config_.profile_log_dir = temp_ / "profile-logs";
  config_.log_dir = temp_ / "logs";
  const OpenedLog log = open_component_update_log(config_, "/mnt/c/Users/x/vocal-fx-install.log");
  ::close(log.fd);
  EXPECT_EQ(log.path, temp_ / "profile-logs/vocal-fx-install.log");
}

}  // namespace
}  // namespace studio
