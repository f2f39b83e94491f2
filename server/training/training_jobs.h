#pragma once
// Training jobs: one run of the engine's trainer for a dataset of the training workspace, either
// preprocessing (audio into tensor files) or LoRA training (an adapter from those tensors). When
// the chosen model's checkpoint is missing and can be installed, the job first runs the checkpoint
// installer and then continues by itself with the requested phase under the same job id.
//
// Each phase is a detached child in a session of its own, running as the service user with its
// output appended to the job's training.log. A phase lasts as long as its process group: the
// runuser wrapper may end while the trainer it started runs on. A watcher notices the end and
// validates what the phase left behind. The server's record of every job (its state, with the
// process ids and paths it acts on) lives in the database, where the trainer cannot write; the
// most recently started job of any profile decides whether a new job may start: one job at a
// time, since all share one GPU. The job folder's state.json and the training root's
// active-job.json are copies published for people and tools; the trainer may rewrite them, so
// they are never read back. A phase that outlives the server (the child is detached) is
// recognised later by its pid together with its start ticks and its process group; a job whose
// group is gone without a recorded end is marked interrupted. Only a group whose leader this
// server started and recognises again is ever signalled.
//
// Reads of the active job, starts, stops and the watcher's final writes are serialised by one
// lock, and a phase counts as alive as long as its watcher holds it, even once it has exited: a
// status read between the reaping and the final write never marks a finished job interrupted.

#include "core/config.h"
#include "core/request_context.h"
#include "proc/process.h"

#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace studio {

class JobRunner;

struct LoraSettings {
  std::string dataset_id;
  std::string model_variant;
  long long epochs = 100;
  double learning_rate = 0.0001;
  long long rank = 32;
  long long alpha = 64;
  long long gradient_accumulation = 4;
};

class TrainingJobs : public std::enable_shared_from_this<TrainingJobs> {
 public:
  TrainingJobs(const Config& config, JobRunner& runner) : config_(config), runner_(runner) {}

  // Starts preprocessing of the profile's dataset; answers {"ok", "job_id", "stage", "status",
  // "message"}. Refusals (dataset, audio, preflight, model, a job already running) throw ApiError
  // before any job folder exists.
  nlohmann::ordered_json preprocess(const RequestContext& context, const std::string& dataset_id,
                                    const std::string& model_variant, long long max_duration);

  // Starts LoRA training of the profile's preprocessed dataset; answers as preprocess().
  nlohmann::ordered_json start_training(const RequestContext& context, const LoraSettings& settings);

  // Asks the profile's running job to end (SIGTERM to its process group; a stop repeated a minute
  // after the first one kills the group). The watcher then records it as cancelled.
  nlohmann::ordered_json stop(const RequestContext& context);

  // The active job's state, null when there is none. A running or stopping job whose process has
  // ended unnoticed is marked interrupted first.
  nlohmann::ordered_json active_job();

  // The end of a job's log (the last `lines` lines, at most `chars` characters), read from the
  // job's own folder as this server named it; "" when there is none.
  std::string log_tail(const nlohmann::ordered_json& job, std::size_t lines, std::size_t chars) const;

 private:
  struct PhaseRequest;

  nlohmann::ordered_json start_job(const RequestContext& context, PhaseRequest request);
  std::vector<std::string> installation_command(const std::string& variant) const;
  // The trainer's fixed-mode command line up to the phase's own options.
  std::vector<std::string> trainer_command(const std::string& model_variant) const;
  // Starts `command` for the job and records it as running in both documents; throws on failure.
  ProcessIdentity spawn_phase(nlohmann::ordered_json& state, const std::filesystem::path& job_dir,
                              const std::vector<std::string>& command);
  void watch(std::stop_token stop, std::string job_id, std::filesystem::path job_dir, ProcessIdentity phase);
  // Records the end of a phase; returns the next phase's process when the job continues.
  std::optional<ProcessIdentity> finish_phase(const std::string& job_id, const std::filesystem::path& job_dir,
                                              int return_code);
  nlohmann::ordered_json refresh_active_locked();
  std::optional<ProcessIdentity> phase_of_locked(const nlohmann::ordered_json& job) const;
  bool is_alive_locked(const nlohmann::ordered_json& job) const;
  // Stores the job's state in the database and publishes its copies.
  void record_locked(const nlohmann::ordered_json& state);
  void publish_locked(const nlohmann::ordered_json& state);
  void save_job(const nlohmann::ordered_json& state);
  nlohmann::ordered_json load_job(const std::string& job_id) const;
  nlohmann::ordered_json latest_job() const;

  const Config& config_;
  JobRunner& runner_;
  std::recursive_mutex lock_;
  // The phases this server started and still watches, by job id.
  std::map<std::string, ProcessIdentity> watched_;
};

}  // namespace studio
