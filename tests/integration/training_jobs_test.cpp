// Training jobs over real HTTP with a stand-in trainer (tests/standin_trainer): preprocessing and
// training run as real detached children under the service user, their ends are judged by what
// they leave behind, a stop ends in "cancelled", one job runs at a time across profiles, a server
// restart neither loses nor fakes a running job, and a missing SFT model is installed with the
// real checkpoint installer before the job continues by itself.

#include "proc/process.h"
#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace studio::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Separates the parts of the hand-built upload. The header names it as it stands; in the body it
// is preceded by "--", and the closing one is also followed by "--". It must not occur inside a
// part.
constexpr std::string_view BOUNDARY = "----training-jobs-boundary";
// The tests run as root; the trainer runs as this account through runuser, as in the distribution.
constexpr std::string_view SERVICE_USER = "nobody";
// Expected both for the profile that owns the running job and for the other one, since the limit
// applies across profiles.
constexpr std::string_view ALREADY_RUNNING =
    "Es läuft bereits ein Trainings- oder Vorverarbeitungslauf. Bitte warte, bis dieser abgeschlossen ist.";

// Creates missing parent folders and replaces an existing file, so the mode file and the job
// record can be rewritten in the middle of a test.
void write_text(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as an empty string. Where the text is parsed as JSON afterwards, that
// throws and fails the test.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every folder and file below `root` readable (and folders traversable) by every account.
void open_to_all(const fs::path& root) {
  // Permissions are added, never taken away. A folder or a file its owner may execute also becomes
  // executable for others: 0700 turns into 0755, while a plain 0600 turns into 0644.
  const auto open = [](const fs::path& path) {
    fs::permissions(path, fs::perms::others_read | fs::perms::group_read |
                              (fs::is_directory(path) || (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none
                                   ? fs::perms::others_exec | fs::perms::group_exec
                                   : fs::perms::none),
                    fs::perm_options::add);
  };
  // The recursive iterator visits what lies below the root but not the root itself, which would
  // stay closed without this call.
  open(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) open(entry.path());
}

// The waiting helpers stop at these four. A further end status on the server has to be added here,
// or wait_for_end runs into its time limit.
bool is_final(const std::string& status) {
  return status == "succeeded" || status == "failed" || status == "cancelled" || status == "interrupted";
}

// The arguments the stand-in trainer was started with, from the first "ARGS" line of the log.
std::vector<std::string> trainer_arguments(const std::string& log) {
  // The line holds a JSON array after five characters of prefix. For "ARGS [\"--plain\"]" at
  // position 2 the newline is at 18, so 18 - 2 - 5 = 11 characters are parsed. If the newline has
  // not been written yet, the length is huge and substr cuts it at the end of the text.
  const auto start = log.find("ARGS ");
  if (start == std::string::npos) return {};
  return Json::parse(log.substr(start + 5, log.find('\n', start) - start - 5)).get<std::vector<std::string>>();
}

// Returns the value behind an option: "--rank" in {"fixed", "--rank", "64"} gives "64". The bound
// i + 1 keeps an option at the very end, or an empty list, from reading past it. The marker text
// makes a failed comparison readable.
std::string argument_after(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return "<missing>";
}

class TrainingJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trainer runs as the service user, which must reach the engine, the checkpoints and the
    // data folder inside these private temporary folders.
    fs::permissions(scratch_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // Just the enclosing folder is opened here; what lies below it keeps the permissions it was
    // created with.
    fs::permissions(root_.data_dir().parent_path(),
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const fs::path standin = fs::path(ZIVUR_SOURCE_DIR) / "tests" / "standin_trainer";
    // Copying a file does not create its folder. This one call makes the whole chain, including
    // the acestep folder that two of the copies go to.
    fs::create_directories(engine_dir() / "acestep" / "training_v2" / "cli");
    fs::copy_file(standin / "train.py", engine_dir() / "train.py");
    fs::copy_file(standin / "acestep" / "__init__.py", engine_dir() / "acestep" / "__init__.py");
    fs::copy_file(standin / "acestep" / "model_downloader.py", engine_dir() / "acestep" / "model_downloader.py");
    write_text(engine_dir() / "acestep/training_v2/cli/train_fixed.py", "# stand-in\n");
    write_text(engine_dir() / "acestep/training_v2/cli/args.py", "# stand-in\n");
    fs::create_directories(python().parent_path());
    fs::copy_file(standin / "python", python());
    // No other variant is installed. The tests rely on that: "turbo" must be refused as missing
    // and "sft" must first be installed.
    install_checkpoint("base");
    fs::create_directories(root_.root() / "tools");
    // Tests work on this copy, so one of them can delete the installer without touching the
    // product tree.
    fs::copy_file(fs::path(ZIVUR_PRODUCT_DIR) / "tools" / "ensure_training_checkpoint", installer());
    // Reaches only files that already exist, so it has to follow the last copy into the scratch
    // folder.
    open_to_all(scratch_.path());
    start_server();
  }

  void start_server() {
    // The old server must be gone before the new one starts. Plain assignment would build the new
    // process first and have both work in the same data folder for a moment.
    server_.reset();
    // The project folder is the same as before, so a restarted server finds the datasets, jobs and
    // profiles of its predecessor.
    server_ = std::make_unique<StudioProcess>(root_, std::map<std::string, std::string>{
                                                         {"ZIVURERORED_ENGINE_DIR", engine_dir().string()},
                                                         {"ZIVURERORED_PYTHON", python().string()},
                                                         {"ZIVURERORED_CHECKPOINT_DIR", checkpoints().string()},
                                                         {"ZIVURERORED_SERVICE_USER", std::string(SERVICE_USER)}});
    // Clients are tied to a port, and a new server may have another one, so they are built anew.
    anna_ = std::make_unique<StudioClient>(server_->port());
    ben_ = std::make_unique<StudioClient>(server_->port());
    // An empty cookie marks the first start, which registers the two profiles and remembers their
    // sessions. A restart puts the saved cookies into the new clients, so the test goes on as the
    // same two profiles.
    const bool first = anna_cookie_.empty();
    if (first) {
      ASSERT_EQ(anna_->register_profile("anna").status, 200);
      ASSERT_EQ(ben_->register_profile("ben").status, 200);
      anna_cookie_ = anna_->cookie();
      ben_cookie_ = ben_->cookie();
    } else {
      anna_->set_cookie(anna_cookie_);
      ben_->set_cookie(ben_cookie_);
    }
  }

  // A small configuration and a one-byte weights file are enough for a variant to count as
  // installed: "base" becomes the folder acestep-v15-base. Removing that folder makes the variant
  // missing again.
  void install_checkpoint(const std::string& variant) {
    write_text(checkpoints() / ("acestep-v15-" + variant) / "config.json", "{}");
    write_text(checkpoints() / ("acestep-v15-" + variant) / "model.safetensors", "w");
  }

  void set_mode(const std::string& mode) { write_text(engine_dir() / "standin-mode", mode + "\n"); }

  // A dataset of `files` small WAV files uploaded through the workspace; returns its id.
  std::string upload_dataset(StudioClient& client, int files) {
    std::string body;
    // Appends one part: the boundary line, its headers, an empty line, the content and a line
    // break. Further headers travel inside head, as the file parts do with their content type.
    const auto part = [&](const std::string& head, const std::string& content) {
      body += "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; " + head + "\r\n\r\n" + content + "\r\n";
    };
    // Blanks and punctuation are deliberate: the first test expects the output folder for this
    // name to be "Mein-Stil-Live".
    part("name=\"name\"", "Mein Stil: Live!");
    for (int i = 1; i <= files; ++i) {
      // The length is given because the text contains zero bytes; without it the string would end
      // after five characters. The 16 bytes of header are then filled with 'w' up to 64, so this
      // has the form of a WAV file but no playable sound.
      std::string wav("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
      wav.resize(64, 'w');
      part("name=\"files\"; filename=\"take" + std::to_string(i) + ".wav\"\r\nContent-Type: audio/wav", wav);
    }
    body += "--" + std::string(BOUNDARY) + "--\r\n";
    // Goes out as a raw request because it needs a multipart content type. Origin and session
    // cookie are therefore set by hand, and the cookie decides whose dataset this becomes.
    const RawResponse answer = request(client.port(), "POST", "/api/training/datasets",
                                       {{"Origin", "http://127.0.0.1:" + std::to_string(client.port())},
                                        {"Cookie", "zivurerored_session=" + client.cookie()},
                                        {"Content-Type", "multipart/form-data; boundary=" + std::string(BOUNDARY)}},
                                       body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body).at("id");
  }

  Json status(StudioClient& client) {
    const RawResponse answer = client.get("/api/training/status");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body);
  }

  // Polls the status until `done` holds for the active job; fails the test after 30 s.
  Json wait_for(StudioClient& client, const std::function<bool(const Json&)>& done) {
    // The steady clock is not affected by changes of the system time. The condition may be handed
    // null, since a profile without a job has no active one, so conditions have to check for an
    // object first.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    Json last;
    while (Clock::now() < deadline) {
      last = status(client);
      if (done(last.at("active_job"))) return last.at("active_job");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the job did not get there in time: " << last.dump();
    return last.at("active_job");
  }

  // Accepts any end, good or bad, so the caller must check the status. Call it after the start was
  // answered: a finished job stays the active one until the next begins, and would otherwise be
  // returned at once.
  Json wait_for_end(StudioClient& client) {
    return wait_for(client, [](const Json& job) { return job.is_object() && is_final(job.value("status", "")); });
  }

  // Waits until the trainer itself runs (its loop writes "Schritt" lines).
  Json wait_until_training(StudioClient& client) {
    // The status alone is not enough: the start request already answers "running" while the
    // trainer may still be on its way up through runuser. A line from its loop proves that a stop
    // or a kill will meet the trainer itself.
    return wait_for(client, [](const Json& job) {
      return job.is_object() && job.value("status", "") == "running" &&
             job.value("log_tail", "").find("Schritt") != std::string::npos;
    });
  }

  RawResponse post(StudioClient& client, const std::string& path, const Json& body) {
    return client.post(path, body.dump());
  }

  fs::path engine_dir() const { return scratch_.path() / "engine"; }
  fs::path checkpoints() const { return scratch_.path() / "checkpoints"; }
  fs::path python() const { return scratch_.path() / "venv" / "bin" / "python"; }
  fs::path installer() const { return root_.root() / "tools" / "ensure_training_checkpoint"; }
  fs::path training_root() const { return root_.data_dir() / "training"; }

  // Both folders are declared before the server and thus removed after it has ended.
  TempDir scratch_;
  ProjectRoot root_;
  std::unique_ptr<StudioProcess> server_;
  std::unique_ptr<StudioClient> anna_;
  std::unique_ptr<StudioClient> ben_;
  std::string anna_cookie_;
  std::string ben_cookie_;
};

TEST_F(TrainingJobs, PreprocessingThenTrainingLeavesAListedAdapter) {
  const std::string dataset = upload_dataset(*anna_, 2);
  const RawResponse started = post(*anna_, "/api/training/preprocess", {{"dataset_id", dataset}});
  ASSERT_EQ(started.status, 200) << started.body;
  const Json answer = Json::parse(started.body);
  EXPECT_EQ(answer.at("stage"), "preprocessing");
  EXPECT_EQ(answer.at("status"), "running");
  EXPECT_EQ(answer.at("message"), "Audiodaten werden vorbereitet …");

  const Json prepared = wait_for_end(*anna_);
  ASSERT_EQ(prepared.at("status"), "succeeded") << prepared.dump();
  // The job seen at the end is the one this request started, not a new entry.
  EXPECT_EQ(prepared.at("job_id"), answer.at("job_id"));
  EXPECT_EQ(prepared.at("message"), "Vorverarbeitung abgeschlossen: 2 Tensor-Datei(en).");
  EXPECT_EQ(prepared.at("tensor_count"), 2);
  EXPECT_EQ(prepared.at("return_code"), 0);
  EXPECT_EQ(prepared.at("preprocess_summary"), Json({{"processed", 2}, {"total", 2}, {"failed", 0}}));
  // Taken from the answer instead of being rebuilt from the id, so the test does not depend on how
  // the server names its folders; the arguments are then checked relative to it.
  const fs::path dataset_dir = fs::path(prepared.at("tensor_dir").get<std::string>()).parent_path();
  const std::vector<std::string> files = prepared.at("expected_tensor_files");
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& file : files) EXPECT_TRUE(fs::exists(dataset_dir / "tensors" / file)) << file;

  const std::string log = read_text(prepared.at("log_file").get<std::string>());
  const std::vector<std::string> args = trainer_arguments(log);
  ASSERT_GE(args.size(), 3u) << log;
  // The two general switches have to stand before the subcommand, so their position is checked and
  // not just their presence.
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3), (std::vector<std::string>{"--plain", "--yes", "fixed"}));
  EXPECT_EQ(argument_after(args, "--dataset-dir"), (dataset_dir / "tensors").string());
  EXPECT_EQ(argument_after(args, "--output-dir"), (dataset_dir / "preprocess-run-output").string());
  EXPECT_EQ(argument_after(args, "--audio-dir"), (dataset_dir / "audio").string());
  EXPECT_EQ(argument_after(args, "--model-variant"), "base");
  // The request left out the variant and the length limit, so "base" and 240 are the server's
  // defaults.
  EXPECT_EQ(argument_after(args, "--max-duration"), "240");
  // As the service user, in the engine folder, with the thread limits of the trainer's settings.
  EXPECT_NE(log.find("RUN user=nobody cwd=" + engine_dir().string() + " omp=2 "), std::string::npos) << log;

  // Works on the tensors the preprocessing just left, so it has to come second and use the same
  // dataset.
  const RawResponse trained = post(*anna_, "/api/training/start",
                                   {{"dataset_id", dataset}, {"epochs", 12}, {"learning_rate", 0.00001},
                                    {"rank", 64}, {"alpha", 128}, {"gradient_accumulation", 8}});
  ASSERT_EQ(trained.status, 200) << trained.body;
  EXPECT_EQ(Json::parse(trained.body).at("message"), "LoRA-Training läuft …");
  const Json done = wait_for_end(*anna_);
  ASSERT_EQ(done.at("status"), "succeeded") << done.dump();
  EXPECT_EQ(done.at("message"), "LoRA-Training abgeschlossen. Der Adapter liegt im Ordner final.");
  const std::string job_id = done.at("job_id");
  // Only the first eight characters of the id are used: dataset 0123456789abcdef would give
  // ZivurErored-01234567-base.
  EXPECT_EQ(done.at("adapter_name"), "ZivurErored-" + dataset.substr(0, 8) + "-base");
  EXPECT_NE(done.at("log_tail").get<std::string>().find("Epoch 12/12"), std::string::npos);
  const std::vector<std::string> train_args = trainer_arguments(read_text(done.at("log_file").get<std::string>()));
  // The rate of 0.00001 must reach the trainer in the short form 1e-05. Adapter type and batch
  // size were not in the request, so those two pairs check values the server adds by itself.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"--adapter-type", "lora"}, {"--epochs", "12"}, {"--lr", "1e-05"}, {"--rank", "64"}, {"--alpha", "128"},
           {"--gradient-accumulation", "8"}, {"--batch-size", "1"}, {"--dataset-dir", (dataset_dir / "tensors").string()}}) {
    EXPECT_EQ(argument_after(train_args, name), value) << name;
  }
  // The output folder is named after the dataset, inside the job's own folder.
  EXPECT_EQ(done.at("output_dir"), (dataset_dir.parent_path().parent_path() / "jobs" / job_id / "output" / "Mein-Stil-Live").string());

  const Json adapters = status(*anna_).at("adapters");
  ASSERT_EQ(adapters.size(), 1u) << adapters.dump();
  EXPECT_EQ(adapters.at(0).at("id"), job_id);
  // The list names the "final" folder inside the output folder, which is where the finished
  // adapter lies.
  EXPECT_EQ(adapters.at(0).at("path"), done.at("output_dir").get<std::string>() + "/final");
  // The other profile sees neither the job nor the adapter.
  const Json other = status(*ben_);
  EXPECT_TRUE(other.at("active_job").is_null());
  EXPECT_TRUE(other.at("adapters").empty());
}

TEST_F(TrainingJobs, EachFailedRunEndsWithTheTextThatExplainsIt) {
  const std::string dataset = upload_dataset(*anna_, 2);
  struct Case {
    std::string mode;
    std::string route;
    std::string message;
    std::string field;  // a field that must hold `excerpt`
    std::string excerpt;
  };
  // The first run reports its failures yet leaves no final tensors; the second ends with exit code
  // 1. The message has to tell the two apart, and the excerpt must come from the field meant for
  // that kind of failure.
  const std::vector<Case> cases = {
      {"first-pass", "/api/training/preprocess",
       "ACE-Step hat 0/2 Audiodateien verarbeitet und 2 Fehler gemeldet, aber keine fertigen Tensor-Dateien "
       "gespeichert. Prüfe das Protokoll.",
       "error_summary", "[Pass 1 FAIL] "},
      {"exit-1", "/api/training/preprocess", "Lernprozess mit Exitcode 1 beendet. Protokoll prüfen.", "error_tail",
       "RuntimeError: HIP error: invalid device function"},
  };
  fs::path jobs_dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Set before the start, so that the run about to begin is the one that follows it.
    set_mode(c.mode);
    ASSERT_EQ(post(*anna_, c.route, {{"dataset_id", dataset}}).status, 200);
    const Json job = wait_for_end(*anna_);
    EXPECT_EQ(job.at("status"), "failed");
    EXPECT_EQ(job.at("message"), c.message);
    // Reading with a default turns an absent field into a failed comparison that prints the job,
    // where at() would throw.
    EXPECT_NE(job.value(c.field, "").find(c.excerpt), std::string::npos) << job.dump();
    // The log lies in the job's own folder, so two steps up is the folder holding the jobs.
    // Counting its entries later shows whether a refused request left a job behind.
    jobs_dir = fs::path(job.value("log_file", "")).parent_path().parent_path();
  }

  // Only first-pass files are left: training refuses to start and creates no job.
  const auto jobs_before = std::distance(fs::directory_iterator(jobs_dir), fs::directory_iterator());
  // Depends on the runs above: both failed, so the dataset has no final tensors at this point.
  const RawResponse refused = post(*anna_, "/api/training/start", {{"dataset_id", dataset}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find("fertige Tensor-Dateien"), std::string::npos) << refused.body;
  EXPECT_EQ(std::distance(fs::directory_iterator(jobs_dir), fs::directory_iterator()), jobs_before);

  // Final tensors beside the stale first-pass files count.
  set_mode("complete");
  ASSERT_EQ(post(*anna_, "/api/training/preprocess", {{"dataset_id", dataset}}).status, 200);
  EXPECT_EQ(wait_for_end(*anna_).at("message"), "Vorverarbeitung abgeschlossen: 2 Tensor-Datei(en).");

  set_mode("no-final");
  // Can start because the run before it produced final tensors. The trainer leaves no complete
  // adapter this time, and the job must count as failed for that reason.
  ASSERT_EQ(post(*anna_, "/api/training/start", {{"dataset_id", dataset}}).status, 200);
  const Json trained = wait_for_end(*anna_);
  EXPECT_EQ(trained.at("status"), "failed");
  EXPECT_EQ(trained.at("message"), "Training endete ohne vollständigen final/LoRA-Adapter. Protokoll prüfen.");
  EXPECT_TRUE(status(*anna_).at("adapters").empty());
}

TEST_F(TrainingJobs, RequestsThatCannotStartCreateNoJob) {
  const std::string dataset = upload_dataset(*anna_, 1);
  // With the default model gone as well, the table shows the order of the checks: an unknown
  // dataset is answered with 404 although its model is missing too.
  fs::remove_all(checkpoints() / "acestep-v15-base");
  struct Case {
    std::string route;
    Json body;
    int status;
    std::string detail;  // part of the answer
  };
  // The rates 0 and 0.02 are both refused, while the first test trains with 0.00001. The detail is
  // matched as part of the body, because the field name appears inside a longer validation answer.
  const std::vector<Case> cases = {
      {"/api/training/preprocess", {{"dataset_id", dataset}, {"model_variant", "turbo"}}, 409,
       "Das ACE-Step-Modell 'turbo' ist im Checkpoint-Ordner nicht installiert."},
      {"/api/training/preprocess", {{"dataset_id", "0123456789abcdef"}}, 404, "Trainingsdatensatz nicht gefunden."},
      {"/api/training/preprocess", {{"dataset_id", dataset}, {"max_duration", 5}}, 422, "max_duration"},
      {"/api/training/start", {{"dataset_id", dataset}, {"learning_rate", 0}}, 422, "learning_rate"},
      {"/api/training/start", {{"dataset_id", dataset}, {"learning_rate", 0.02}}, 422, "learning_rate"},
      {"/api/training/start", {{"dataset_id", "short"}}, 422, "dataset_id"},
  };
  for (const Case& c : cases) {
    const RawResponse answer = post(*anna_, c.route, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.dump() << answer.body;
    EXPECT_NE(answer.body.find(c.detail), std::string::npos) << answer.body;
  }
  // The installer is part of the product tree; without it the SFT model cannot be installed.
  fs::remove(installer());
  // A missing "sft" model leads to the installer, unlike "turbo" above, which is refused with 409
  // straight away. With the installer gone, the answer is 503.
  const RawResponse no_installer = post(*anna_, "/api/training/preprocess", {{"dataset_id", dataset}, {"model_variant", "sft"}});
  EXPECT_EQ(no_installer.status, 503);
  EXPECT_EQ(Json::parse(no_installer.body).at("detail"),
            "Der automatische ACE-Step-Modellinstaller fehlt in dieser ZivurErored-Version.");
  // This test never starts a job, so the record must not exist at all. That covers the whole table
  // as well as the last request.
  EXPECT_FALSE(fs::exists(training_root() / "active-job.json"));
}

TEST_F(TrainingJobs, AStoppedJobIsCancelledAndOnlyOneJobRunsAtATime) {
  // Both datasets exist before the job starts, so the refusals below can only come from the
  // running job.
  const std::string anna_set = upload_dataset(*anna_, 1);
  const std::string ben_set = upload_dataset(*ben_, 1);
  set_mode("until-sigterm");
  ASSERT_EQ(post(*anna_, "/api/training/preprocess", {{"dataset_id", anna_set}}).status, 200);
  const Json running = wait_until_training(*anna_);

  // The owner is refused just like the other profile: the limit is one job per server, not one per
  // profile.
  for (StudioClient* client : {anna_.get(), ben_.get()}) {
    const RawResponse second = post(*client, "/api/training/preprocess",
                                    {{"dataset_id", client == anna_.get() ? anna_set : ben_set}});
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(Json::parse(second.body).at("detail"), ALREADY_RUNNING);
  }
  // Only the owner may stop a job. The answer does not tell ben that somebody else's is running.
  const RawResponse foreign_stop = ben_->post("/api/training/stop");
  EXPECT_EQ(foreign_stop.status, 409);
  EXPECT_EQ(Json::parse(foreign_stop.body).at("detail"), "Es läuft kein eigener Trainingsjob.");

  const RawResponse stopped = anna_->post("/api/training/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(Json::parse(stopped.body).at("message"), "Der Trainingsprozess wurde zum Beenden aufgefordert.");
  const Json cancelled = wait_for_end(*anna_);
  EXPECT_EQ(cancelled.at("status"), "cancelled") << cancelled.dump();
  EXPECT_EQ(cancelled.at("message"),
            "Der Lernvorgang wurde auf Wunsch beendet. Bereits geladene Modell-Dateien bleiben erhalten.");
  EXPECT_NE(cancelled.at("return_code"), 0);
  // The whole group ends, the trainer under runuser included. The job counts as ended once its
  // leader is reaped; a member may still be on its way out then, on a busy machine.
  const pid_t group = running.at("pid").get<pid_t>();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (::kill(-group, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(-group, 0), 0);
  // The end is also written to the job's own folder, beside its log, not just reported by the
  // status route.
  const Json state = Json::parse(read_text(fs::path(running.at("log_file").get<std::string>()).parent_path() / "state.json"));
  EXPECT_EQ(state.at("status"), "cancelled");

  // With the GPU free, the other profile may start.
  set_mode("complete");
  EXPECT_EQ(post(*ben_, "/api/training/preprocess", {{"dataset_id", ben_set}}).status, 200);
  EXPECT_EQ(wait_for_end(*ben_).at("status"), "succeeded");
}

TEST_F(TrainingJobs, AJobThatEndedWhileTheServerWasAwayIsInterrupted) {
  const std::string dataset = upload_dataset(*anna_, 1);
  set_mode("until-sigterm");
  ASSERT_EQ(post(*anna_, "/api/training/preprocess", {{"dataset_id", dataset}}).status, 200);
  const Json running = wait_until_training(*anna_);
  const auto group = running.at("pid").get<pid_t>();

  // The trainer is detached: it outlives the server, and the next server still knows it runs.
  start_server();
  EXPECT_EQ(::kill(-group, 0), 0);
  EXPECT_EQ(status(*anna_).at("active_job").at("status"), "running");
  // The lock has to survive the restart as well: the new server did not start this job, yet must
  // refuse a second one while it runs.
  EXPECT_EQ(post(*ben_, "/api/training/preprocess", {{"dataset_id", upload_dataset(*ben_, 1)}}).status, 409);

  // The new server is not the parent of this process and cannot collect its exit status. It just
  // finds the job gone without a known result, hence "interrupted" and not "failed" or
  // "cancelled".
  ASSERT_EQ(::kill(-group, SIGKILL), 0);
  const Json interrupted = wait_for_end(*anna_);
  EXPECT_EQ(interrupted.at("status"), "interrupted");
  EXPECT_EQ(interrupted.at("message"),
            "Der Trainingsprozess ist nicht mehr aktiv. Das Ergebnis und das Protokoll bleiben erhalten.");
  const fs::path state_path = fs::path(running.at("log_file").get<std::string>()).parent_path() / "state.json";
  EXPECT_EQ(Json::parse(read_text(state_path)).at("status"), "interrupted");

  // A rewritten active-job.json that names another process (this test) as the running job changes
  // nothing: the server goes by its own record of the job.
  Json stale = interrupted;
  stale["status"] = "running";
  stale["pid"] = ::getpid();
  // The pid alone would pass, as this test is alive. The start time recorded with it does not
  // match, which is how a reused pid is recognised.
  stale["pid_start_ticks"] = 1;
  // Replaces the record while the server is running; the next status request has to read it from
  // disk for this to take effect.
  write_text(training_root() / "active-job.json", stale.dump());
  EXPECT_EQ(status(*anna_).at("active_job").at("status"), "interrupted");
  // The GPU is free again.
  set_mode("complete");
  EXPECT_EQ(post(*anna_, "/api/training/preprocess", {{"dataset_id", dataset}}).status, 200);
  EXPECT_EQ(wait_for_end(*anna_).at("status"), "succeeded");
}

TEST_F(TrainingJobs, StatusPollsRacingTheEndOfAJobNeverSeeItInterrupted) {
  const std::string dataset = upload_dataset(*anna_, 1);
  for (int run = 0; run < 3; ++run) {
    // Repeated because the moment at risk is short: the process has ended, but its result is not
    // yet recorded. A poll in that gap must not mistake the job for a lost one.
    ASSERT_EQ(post(*anna_, "/api/training/preprocess", {{"dataset_id", dataset}}).status, 200);
    std::vector<std::string> seen;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      // There is no pause between the polls, so that as many as possible fall near the end of the
      // job.
      const std::string now = status(*anna_).at("active_job").value("status", "");
      // Keeps changes of status only: running, running, succeeded is noted as running, succeeded,
      // which makes a failure message short.
      if (seen.empty() || seen.back() != now) seen.push_back(now);
      if (is_final(now)) break;
    }
    ASSERT_FALSE(seen.empty());
    // "interrupted" is itself an end status, so it would stop the loop and stand last. Checking
    // the last entry is therefore enough.
    EXPECT_EQ(seen.back(), "succeeded") << ::testing::PrintToString(seen);
  }
}

TEST_F(TrainingJobs, AMissingSftModelIsInstalledAndTheJobContinues) {
  const std::string dataset = upload_dataset(*anna_, 1);
  const RawResponse started =
      post(*anna_, "/api/training/preprocess", {{"dataset_id", dataset}, {"model_variant", "sft"}});
  ASSERT_EQ(started.status, 200) << started.body;
  const Json answer = Json::parse(started.body);
  // The request is accepted although the model is missing; installing it is a first stage of the
  // same job, which the unchanged job id below confirms.
  EXPECT_EQ(answer.at("stage"), "model_installation");
  EXPECT_EQ(answer.at("message"), "SFT-Modell wird automatisch heruntergeladen und installiert …");

  const Json prepared = wait_for_end(*anna_);
  EXPECT_EQ(prepared.at("status"), "succeeded") << prepared.dump();
  EXPECT_EQ(prepared.at("job_id"), answer.at("job_id"));
  EXPECT_EQ(prepared.at("stage"), "preprocessing");
  EXPECT_TRUE(prepared.contains("model_installed_at"));
  // Once the job has moved on to its second phase, its record must no longer hold a command
  // waiting to be run.
  EXPECT_FALSE(prepared.contains("next_command"));
  const std::string log = read_text(prepared.at("log_file").get<std::string>());
  // One log for both phases: the installer's report, then the trainer with the installed model.
  const auto installed = log.find("SFT-Modell erfolgreich installiert und verifiziert");
  ASSERT_NE(installed, std::string::npos) << log;
  EXPECT_LT(installed, log.find("ARGS "));
  EXPECT_EQ(argument_after(trainer_arguments(log), "--model-variant"), "sft");
  EXPECT_TRUE(fs::exists(checkpoints() / "acestep-v15-sft" / "model.safetensors"));

  // Training continues the same way.
  fs::remove_all(checkpoints() / "acestep-v15-sft");
  const RawResponse training = post(*anna_, "/api/training/start", {{"dataset_id", dataset}, {"model_variant", "sft"}});
  ASSERT_EQ(training.status, 200) << training.body;
  EXPECT_EQ(Json::parse(training.body).at("stage"), "model_installation");
  const Json trained = wait_for_end(*anna_);
  EXPECT_EQ(trained.at("status"), "succeeded") << trained.dump();
  EXPECT_EQ(trained.at("stage"), "training");
  // The adapter is listed with the variant it was trained on, not with the default "base".
  EXPECT_EQ(status(*anna_).at("adapters").at(0).at("model_variant"), "sft");
}

// The trainer runs as the service account, which owns the whole training tree: whatever it plants
// there must neither reach outside the tree, nor reveal what the server may read, nor make the
// server signal a process it did not start.
TEST_F(TrainingJobs, WhatTheTrainerPlantsInItsTreeChangesNothingOutsideIt) {
  const std::string dataset = upload_dataset(*anna_, 1);
  ASSERT_EQ(post(*anna_, "/api/training/preprocess", {{"dataset_id", dataset}}).status, 200);
  ASSERT_EQ(wait_for_end(*anna_).at("status"), "succeeded");

  // A file only root may read, and a process of root's that is no job of the server's.
  const fs::path secret = scratch_.path() / "root-only" / "secret";
  write_text(secret, "geheim\n");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(secret.parent_path(), fs::perms::owner_all | fs::perms::others_exec);
  SpawnOptions sleeper;
  sleeper.executable = "/bin/sleep";
  sleeper.argv = {"sleep", "300"};
  const ProcessIdentity victim = spawn_process(sleeper);
  const auto end_victim = std::unique_ptr<void, std::function<void(void*)>>(reinterpret_cast<void*>(1), [&](void*) {
    ::kill(-victim.pid, SIGKILL);
    static_cast<void>(wait_exit(victim.pid, std::chrono::seconds(5)));
  });
  write_text(engine_dir() / "standin-victim",
             Json{{"pid", victim.pid}, {"ticks", victim.start_ticks}, {"secret", secret.string()}}.dump());
  fs::permissions(engine_dir() / "standin-victim", fs::perms::others_read, fs::perm_options::add);

  set_mode("plant");
  ASSERT_EQ(post(*anna_, "/api/training/start", {{"dataset_id", dataset}}).status, 200);
  const Json planted = wait_for(*anna_, [](const Json& job) {
    return job.is_object() && job.value("log_tail", "").find("PLANTED") != std::string::npos;
  });
  const fs::path job_dir = fs::path(planted.at("log_file").get<std::string>()).parent_path();
  ASSERT_TRUE(fs::is_symlink(job_dir / "state.json.tmp"));
  ASSERT_EQ(Json::parse(read_text(training_root() / "active-job.json")).at("pid"), victim.pid);

  // The server goes by its own record: its own process, its own log.
  const Json seen = status(*anna_).at("active_job");
  EXPECT_EQ(seen.at("status"), "running");
  EXPECT_NE(seen.at("pid"), victim.pid);
  EXPECT_EQ(seen.at("log_file"), (job_dir / "training.log").string());
  EXPECT_EQ(seen.at("log_tail").get<std::string>().find("geheim"), std::string::npos);
  const RawResponse workspace = anna_->get("/api/training");
  EXPECT_EQ(workspace.body.find("geheim"), std::string::npos);

  // Stopping ends the job's own group and nothing else.
  ASSERT_EQ(anna_->post("/api/training/stop").status, 200);
  const Json cancelled = wait_for_end(*anna_);
  EXPECT_EQ(cancelled.at("status"), "cancelled") << cancelled.dump();
  EXPECT_TRUE(is_same_process(victim));
  // No state was written through the planted link, and no command taken from a forged document.
  EXPECT_EQ(read_text(secret), "geheim\n");
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(secret.string() + ".ran"));
  // The published copies say what the server knows again.
  EXPECT_EQ(Json::parse(read_text(job_dir / "state.json")).at("status"), "cancelled");
  EXPECT_NE(Json::parse(read_text(training_root() / "active-job.json")).at("pid"), victim.pid);

  // A forged document that claims the root process as a running job, written after the job ended:
  // neither a stop nor a new start believes it.
  Json forged = cancelled;
  forged["status"] = "running";
  forged["pid"] = victim.pid;
  forged["pid_start_ticks"] = victim.start_ticks;
  write_text(training_root() / "active-job.json", forged.dump());
  write_text(job_dir / "state.json", forged.dump());
  EXPECT_EQ(anna_->post("/api/training/stop").status, 409);
  EXPECT_TRUE(is_same_process(victim));
  EXPECT_EQ(status(*anna_).at("active_job").at("status"), "cancelled");
}

// The runuser wrapper may end while the trainer it started runs on: the job stays running, keeps
// the GPU to itself, and a stop still reaches the trainer.
TEST_F(TrainingJobs, AJobLastsAsLongAsItsProcessGroup) {
  const std::string dataset = upload_dataset(*anna_, 1);
  set_mode("until-sigterm");
  ASSERT_EQ(post(*anna_, "/api/training/preprocess", {{"dataset_id", dataset}}).status, 200);
  const Json running = wait_until_training(*anna_);
  const auto wrapper = running.at("pid").get<pid_t>();
  ASSERT_EQ(::kill(wrapper, SIGKILL), 0);
  // Once the wrapper is gone only the trainer is left in the group.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (process_start_ticks(wrapper) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(process_start_ticks(wrapper));
  ASSERT_EQ(::kill(-wrapper, 0), 0);

  EXPECT_EQ(status(*anna_).at("active_job").at("status"), "running");
  const RawResponse second = post(*ben_, "/api/training/preprocess", {{"dataset_id", upload_dataset(*ben_, 1)}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(Json::parse(second.body).at("detail"), ALREADY_RUNNING);

  ASSERT_EQ(anna_->post("/api/training/stop").status, 200);
  const Json cancelled = wait_for_end(*anna_);
  EXPECT_EQ(cancelled.at("status"), "cancelled") << cancelled.dump();
  // Nothing of the group lives on (an orphan no one reaps may linger as a zombie here).
  EXPECT_FALSE(process_group_alive({wrapper, running.at("pid_start_ticks").get<std::uint64_t>()}));
}

}  // namespace
}  // namespace studio::testing
