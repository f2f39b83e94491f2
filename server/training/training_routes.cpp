/*
 * Serves the training page over HTTP: it lists datasets and adapters, stores uploaded audio as
 * datasets, starts and stops jobs and loads a finished adapter into the engine. Nothing is cached
 * here; each listing walks the profile's datasets and jobs folders again and reads their JSON
 * files. An upload streams through DatasetForm into a temporary folder that gets its final name
 * only when files and document are complete. Job requests are checked and then passed to one
 * TrainingJobs object, which the job and listing routes share. Paths start from the requesting
 * profile's root, and another profile's running job is reduced to a notice or left out.
 */
#include "training/training_routes.h"

#include "auth/audio_header.h"
#include "auth/request_guard.h"
#include "core/api_error.h"
#include "core/clock.h"
#include "core/text.h"
#include "http/validate.h"
#include "training/training_files.h"
#include "training/training_jobs.h"
#include "training/training_log.h"
#include "training/training_preflight.h"
#include "voices/upload_name.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace studio {
namespace {

// Used by the route for a body whose declared length is too large and by DatasetForm for the
// running total, so both refusals read the same.
constexpr std::string_view DATASET_TOO_LARGE_TEXT = "Der gesamte Trainingsdatensatz überschreitet 1 GB.";

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The refusal text in start_file spells this number out, and stored names pad the part number to
// three digits, so a change here touches both.
constexpr std::size_t MAX_DATASET_FILES = 200;
constexpr std::size_t MAX_FORM_TEXT = 64 * 1024;
// Leading bytes of each file kept for the signature test, which runs after the file has been
// written out.
constexpr std::size_t HEAD_BYTES = 32;
// Bytes gathered before a write, so one upload holds about 1 MiB of audio in memory whatever the
// file sizes.
constexpr std::size_t WRITE_CHUNK = 1024 * 1024;
constexpr std::chrono::milliseconds LORA_LOAD_TIMEOUT{45000};
constexpr std::string_view OTHER_PROFILE_TEXT = "Ein anderer lokaler Profilnutzer verwendet gerade die Trainings-GPU.";
constexpr std::string_view BROKEN_UPLOAD_TEXT =
    "Die Upload-Anfrage wurde unvollständig oder fehlerhaft übertragen. Bitte versuche es erneut.";

// Covers tab and line breaks as well as DEL, but not the range 0x80 to 0x9F.
bool is_control(char32_t c) { return c < 0x20 || c == 0x7f; }

// Works on code points so that multi-byte characters stay whole. Nothing takes the place of a
// removed character: "a\nb" becomes "ab".
std::string remove_controls(std::string_view text) {
  std::u32string points = to_code_points(text);
  std::erase_if(points, is_control);
  return to_utf8(points);
}

// Puts a space where the control character was, so words on separate lines stay apart: "a\nb"
// becomes "a b". Used for caption and genre, where pasted line breaks are likely.
std::string blank_controls(std::string_view text) {
  std::u32string points = to_code_points(text);
  std::replace_if(points.begin(), points.end(), is_control, U' ');
  return to_utf8(points);
}

// Keeps letters and digits of any script that is_alnum_code_point accepts, plus underscore, space,
// dot and hyphen. Trimming follows the filter because a dropped character can expose a space at
// the edge: "! rock" becomes " rock" and then "rock".
std::string clean_tag(std::string_view text) {
  std::u32string points = to_code_points(text);
  std::erase_if(points, [](char32_t c) {
    return !(is_alnum_code_point(c) || c == U'_' || c == U' ' || c == U'.' || c == U'-');
  });
  return cut_code_points(trim(to_utf8(points)), 80);
}

// Cuts at the last dot only, so "a.b.wav" gives "a.b". A name whose only dot comes first, such as
// ".wav", is kept whole and the result is not empty.
std::string file_stem(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  return std::string(dot == std::string_view::npos || dot == 0 ? file_name : file_name.substr(0, dot));
}

// ---------------------------------------------------------------------------------------------
// Workspace

Json dataset_entry(const Config& config, const fs::path& folder) {
  const Json dataset = training_read_json(config, folder / "dataset.json", Json::object());
  const std::string id = folder.filename().string();
  std::string name = id;
  std::string created_at;
  std::size_t sample_count = 0;
  if (dataset.is_object()) {
    const auto metadata = dataset.find("metadata");
    if (metadata != dataset.end() && metadata->is_object() && metadata->contains("name") &&
        (*metadata)["name"].is_string() && !(*metadata)["name"].get<std::string>().empty()) {
      name = (*metadata)["name"];
    }
    // Counted from the array itself and not read from metadata's num_samples, so the row shows
    // what the document really holds.
    if (dataset.contains("samples") && dataset["samples"].is_array()) sample_count = dataset["samples"].size();
    if (dataset.contains("created_at") && dataset["created_at"].is_string()) created_at = dataset["created_at"];
  }
  // Whether a dataset is prepared is derived from the final tensor files on disk; no flag is
  // stored that could disagree with them.
  const std::size_t tensors = training_final_tensor_files(folder).size();
  return Json{{"id", id},           {"name", name},          {"sample_count", sample_count},
              {"prepared", tensors > 0}, {"tensor_count", tensors}, {"created_at", created_at}};
}

// Newest first by the folder's modification time. A missing datasets folder gives an empty array,
// which is the normal state of a profile without uploads.
Json list_datasets(const Config& config, const fs::path& profile_root) {
  std::vector<std::pair<fs::file_time_type, fs::path>> folders;
  std::error_code error;
  fs::directory_iterator walk(profile_root / "datasets", error);
  if (!error) {
    for (auto it = fs::begin(walk); it != fs::end(walk); it.increment(error)) {
      if (error) break;
      std::error_code kind_error;
      // symlink_status does not follow links, so a link to a directory is skipped along with plain
      // files and names that are not training ids.
      if (!fs::is_directory(it->symlink_status(kind_error)) || !is_training_id(it->path().filename().string())) continue;
      // The time is read once per folder and kept with the path, so the sort compares fixed values
      // even while a job is writing. If it cannot be read, the error overload returns the smallest
      // time and the folder sorts last.
      folders.emplace_back(fs::last_write_time(it->path(), kind_error), it->path());
    }
  }
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json entries = Json::array();
  for (const auto& [time, folder] : folders) entries.push_back(dataset_entry(config, folder));
  return entries;
}

// Absent, null and wrongly typed values all come back as an empty string, so callers need a single
// test for "not there".
std::string text_field(const Json& object, std::string_view name) {
  const auto found = object.find(std::string(name));
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The job's finished adapter folder: `final` inside the state's output_dir, when that resolves
// inside the job's own folder and holds both adapter files.
std::optional<fs::path> finished_adapter_dir(const fs::path& job_dir, const Json& state) {
  const std::string output_dir = text_field(state, "output_dir");
  if (output_dir.empty()) return std::nullopt;
  std::error_code error;
  // Both paths are made canonical before they are compared; otherwise a ".." or a symbolic link in
  // output_dir could look as if it lay inside the job folder.
  const fs::path job = fs::weakly_canonical(job_dir, error);
  if (error) return std::nullopt;
  fs::path output(output_dir);
  // A relative output_dir counts from the job folder, not from the server's working directory:
  // "out" in job J leads to J/out/final.
  if (output.is_relative()) output = job / output;
  const fs::path final_dir = fs::weakly_canonical(output / "final", error);
  if (error) return std::nullopt;
  // Compares whole path components, so jobs/ab12 is not taken for a parent of jobs/ab123, as a
  // plain text prefix would be. Only when every component of the job path has matched does job_end
  // reach the end; "../x" stops earlier and is refused.
  const auto [job_end, unused] = std::mismatch(job.begin(), job.end(), final_dir.begin(), final_dir.end());
  if (job_end != job.end() || final_dir == job) return std::nullopt;
  if (!fs::is_regular_file(final_dir / "adapter_config.json", error) ||
      !fs::is_regular_file(final_dir / "adapter_model.safetensors", error)) {
    return std::nullopt;
  }
  return final_dir;
}

// Lists only jobs that finished_adapter_dir accepts, so running, failed or incomplete ones drop
// out without their status being looked at. Loading applies the same test again.
Json list_adapters(const Config& config, const fs::path& profile_root) {
  std::vector<Json> adapters;
  std::error_code error;
  fs::directory_iterator walk(profile_root / "jobs", error);
  if (!error) {
    for (auto it = fs::begin(walk); it != fs::end(walk); it.increment(error)) {
      if (error) break;
      const std::string job_id = it->path().filename().string();
      if (!is_training_id(job_id)) continue;
      const Json state = training_read_json(config, it->path() / "state.json", Json::object());
      if (!state.is_object()) continue;
      const auto final_dir = finished_adapter_dir(it->path(), state);
      if (!final_dir) continue;
      std::string name = text_field(state, "adapter_name");
      std::string variant = text_field(state, "model_variant");
      std::string created_at = text_field(state, "finished_at");
      // The start time stands in when no finish time was recorded, so the row still has a value to
      // sort by.
      if (created_at.empty()) created_at = text_field(state, "started_at");
      adapters.push_back(Json{{"id", job_id},
                              {"name", name.empty() ? job_id : name},
                              {"model_variant", variant.empty() ? "unknown" : variant},
                              {"path", final_dir->string()},
                              {"created_at", created_at}});
    }
  }
  // Compares the times as text, newest first, which relies on them sharing one format. Rows
  // without a time are empty strings and end up last; equal ones keep the order of the directory
  // walk.
  std::stable_sort(adapters.begin(), adapters.end(), [](const Json& a, const Json& b) {
    return a["created_at"].get<std::string>() > b["created_at"].get<std::string>();
  });
  return Json(adapters);
}

// The owner gets the full job. Other profiles get just its status and a fixed message, enough to
// explain why the GPU is busy without showing names, paths or settings. No active job gives null.
Json active_job_view(TrainingJobs& jobs, const RequestContext& context) {
  const Json active = jobs.active_job();
  if (!active.is_object()) return nullptr;
  if (text_field(active, "profile_key") == training_profile_key(context)) return active;
  return Json{{"status", active.contains("status") ? active["status"] : Json(nullptr)},
              {"message", OTHER_PROFILE_TEXT}};
}

Response get_training_workspace(const Config& config, TrainingJobs& jobs, const Request& request) {
  const fs::path root = training_profile_root(config, request.context);
  std::error_code error;
  // engine_available says only that train.py exists, a cheap test for each page load; the
  // preflight route does the thorough one. An error while looking counts as not available.
  return Response::json(Json{{"datasets", list_datasets(config, root)},
                             {"adapters", list_adapters(config, root)},
                             {"active_job", active_job_view(jobs, request.context)},
                             {"engine_available", fs::exists(config.engine_dir / "train.py", error)},
                             {"checkpoint_dir", config.training_checkpoint_dir.string()}});
}

// ---------------------------------------------------------------------------------------------
// Dataset upload

struct StoredSample {
  std::string sent_name;   // the cleaned uploaded name
  // Part number, random hex and the checked extension, as in "001_<hex>.wav". The sent name stays
  // out of it, so equal uploaded names cannot collide and no odd characters reach the file system.
  std::string stored_name;
};

// Reads the dataset form: text fields kept, each file part written straight into the temporary
// dataset's audio folder with its checks. The first refused file stops the reading; its error is
// thrown once the reading has stopped.
class DatasetForm {
 public:
  // Keeps references only: the audio folder must stay open for as long as the form lives, since
  // files are created through its descriptor.
  DatasetForm(const Config& config, const TrainingFolder& audio_dir) : config_(config), audio_dir_(audio_dir) {}
  ~DatasetForm() { close_file(); }
  DatasetForm(const DatasetForm&) = delete;
  DatasetForm& operator=(const DatasetForm&) = delete;

  // Callbacks report a refusal by storing it in failure_ and returning false. That error is looked
  // at before completeness, so a stopped reading gives the user the real reason and not the
  // general message about a broken upload.
  void read(BodyStream& body) {
    if (!body.is_form()) return;  // no fields at all: the 422 names them
    const bool complete = body.read_form([this](const FormPartHead& head) { return start_part(head); },
                                         [this](const char* data, std::size_t size) { return receive(data, size); });
    // A file is normally finished when the next part starts; the last one has no successor and is
    // finished here. After an incomplete transfer this is skipped, so a cut-off file is not blamed
    // for its content.
    if (!failure_ && complete && in_file_) finish_file();
    close_file();
    if (failure_) throw *failure_;
    if (!complete) throw bad_request(std::string(BROKEN_UPLOAD_TEXT));
  }

  std::optional<std::string> text(const std::string& name) const {
    const auto found = texts_.find(name);
    if (found == texts_.end()) return std::nullopt;
    return found->second;
  }
  const std::vector<StoredSample>& samples() const { return samples_; }
  std::uint64_t total_bytes() const { return total_bytes_; }
  std::size_t file_parts() const { return file_parts_; }

 private:
  bool fail(ApiError error) {
    failure_ = std::move(error);
    return false;
  }

  // The start of a part is also the end of the one before it, so the previous file is checked
  // first and its refusal stops the reading.
  bool start_part(const FormPartHead& head) {
    if (in_file_ && !finish_file()) return false;
    current_text_ = nullptr;
    // A text value named "files" is no audio file; it is skipped like an unknown field.
    if (head.name == "files") return !head.is_file() || start_file(head);
    if (head.name == "name" || head.name == "caption" || head.name == "genre" || head.name == "custom_tag" ||
        head.name == "all_instrumental") {
      // The pointer stays valid while other fields are added because std::map does not move its
      // elements. Clearing makes the last value win when a field is sent twice.
      current_text_ = &texts_[head.name];
      current_text_->clear();
    }
    return true;
  }

  bool start_file(const FormPartHead& head) {
    // Counted before any check, so part 201 is refused before a file is created for it, and the
    // caller can tell "no file sent" from "file refused".
    ++file_parts_;
    if (file_parts_ > MAX_DATASET_FILES) return fail(bad_request("Bitte lade mindestens eine und höchstens 200 Audiodateien hoch."));
    const std::string name = clean_upload_file_name(head.file_name, "track.wav");
    const std::string extension = upload_extension(name);
    if (std::find(config_.allowed_audio.begin(), config_.allowed_audio.end(), extension) == config_.allowed_audio.end()) {
      return fail(unsupported_media_type("Nicht unterstütztes Audioformat: " + name));
    }
    char number[8];
    std::snprintf(number, sizeof number, "%03zu", file_parts_);
    StoredSample sample{name, std::string(number) + "_" + random_hex(4) + extension};
    // Created relative to the open folder, so a path swapped in the meantime cannot redirect it.
    // O_EXCL and O_NOFOLLOW make sure the file is new and not an existing file or link.
    fd_ = ::openat(audio_dir_.fd(), sample.stored_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Trainingsdatei kann nicht angelegt werden");
    // Recorded only after the file exists; from here on samples_.back() is the file being
    // received, which receive and finish_file rely on.
    samples_.push_back(std::move(sample));
    in_file_ = true;
    file_bytes_ = 0;
    head_.clear();
    pending_.clear();
    return true;
  }

  // Called with pieces of any size, which need not line up with fields or files. Data goes to the
  // current text field or the current file; what belongs to neither is dropped.
  bool receive(const char* data, std::size_t size) {
    if (current_text_ != nullptr) {
      // Tested before appending, so a field never grows past 65536 bytes; exactly that many are
      // still accepted.
      if (current_text_->size() + size > MAX_FORM_TEXT) return fail(payload_too_large(std::string(BODY_TOO_LARGE_TEXT)));
      current_text_->append(data, size);
      return true;
    }
    if (!in_file_) return true;
    // The head may arrive split over several pieces: after one of 20 bytes, the next adds only its
    // first 12.
    if (head_.size() < HEAD_BYTES) head_.append(data, std::min(size, HEAD_BYTES - head_.size()));
    // Both counters rise before the data is buffered, so the piece that crosses a limit is not
    // written. Reaching a limit exactly is allowed. The file counter restarts with each file, the
    // total does not.
    file_bytes_ += size;
    total_bytes_ += size;
    const std::string& name = samples_.back().sent_name;
    if (file_bytes_ > static_cast<std::uint64_t>(config_.max_upload_bytes)) {
      return fail(payload_too_large("Die Datei " + name + " überschreitet das Uploadlimit."));
    }
    if (total_bytes_ > static_cast<std::uint64_t>(config_.training_max_total_bytes)) {
      return fail(payload_too_large(std::string(DATASET_TOO_LARGE_TEXT)));
    }
    pending_.append(data, size);
    return pending_.size() < WRITE_CHUNK || flush();
  }

  // Ends the current file: written out, then the emptiness and signature test.
  bool finish_file() {
    // Cleared first, so that read does not finish the same file a second time after a refusal.
    in_file_ = false;
    if (!flush()) return false;
    close_file();
    const StoredSample& sample = samples_.back();
    // Judged by the extension the file is stored under, so a file renamed to another audio type is
    // refused although its extension is allowed.
    if (file_bytes_ == 0 || !audio_header_matches(upload_extension(sample.stored_name), head_)) {
      return fail(unsupported_media_type("Die Datei " + sample.sent_name +
                                         " ist leer oder ihr Audioinhalt passt nicht zur Dateiendung."));
    }
    return true;
  }

  // write may take fewer bytes than asked, so the loop continues from where it stopped and repeats
  // a call interrupted by a signal. Other errors are thrown, as they are the server's problem and
  // not a refusal of the upload.
  bool flush() {
    std::size_t done = 0;
    while (done < pending_.size()) {
      const ssize_t written = ::write(fd_, pending_.data() + done, pending_.size() - done);
      if (written < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "Trainingsdatei kann nicht geschrieben werden");
      }
      done += static_cast<std::size_t>(written);
    }
    pending_.clear();
    return true;
  }

  // May be called repeatedly: resetting the descriptor to -1 keeps the destructor from closing a
  // number that the system may have given to another file by then.
  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const Config& config_;
  const TrainingFolder& audio_dir_;
  std::map<std::string, std::string> texts_;
  std::string* current_text_ = nullptr;
  std::vector<StoredSample> samples_;
  std::size_t file_parts_ = 0;
  bool in_file_ = false;
  int fd_ = -1;
  std::uint64_t file_bytes_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::string head_;
  std::string pending_;
  std::optional<ApiError> failure_;
};

Json missing_field(std::string_view name) {
  return Json{{"type", "missing"}, {"loc", Json::array({"body", name})}, {"msg", "Field required"}, {"input", nullptr}};
}

// Every sample gets the same caption, genre and tag from the form. Without a caption each takes
// its own from the sent file name: "my_song-live.mp3" gives "my song live".
Json create_dataset_document(const DatasetForm& form, const std::string& name, const std::string& caption,
                             const std::string& genre, const std::string& tag, bool all_instrumental) {
  // Taken once, so the two created_at entries in the document are identical.
  const std::string created_at = now_iso();
  Json samples = Json::array();
  for (const StoredSample& sample : form.samples()) {
    std::string sample_caption = caption;
    if (sample_caption.empty()) {
      sample_caption = file_stem(sample.sent_name);
      std::replace(sample_caption.begin(), sample_caption.end(), '_', ' ');
      std::replace(sample_caption.begin(), sample_caption.end(), '-', ' ');
    }
    samples.push_back(Json{{"id", random_hex(4)},
                           {"audio_path", "audio/" + sample.stored_name},
                           {"filename", sample.sent_name},
                           {"caption", sample_caption},
                           {"genre", genre},
                           {"lyrics", all_instrumental ? "[Instrumental]" : ""},
                           {"bpm", nullptr},
                           {"keyscale", ""},
                           {"timesignature", ""},
                           {"language", "unknown"},
                           {"is_instrumental", all_instrumental},
                           {"custom_tag", tag},
                           {"labeled", true}});
  }
  return Json{{"metadata",
               {{"name", name},
                {"custom_tag", tag},
                {"tag_position", "prepend"},
                {"created_at", created_at},
                {"num_samples", samples.size()},
                {"all_instrumental", all_instrumental},
                {"genre_ratio", genre.empty() ? 0 : 80}}},
              {"created_at", created_at},
              {"samples", samples}};
}

Response create_training_dataset(const Config& config, Request& request) {
  const fs::path datasets_dir = training_profile_root(config, request.context) / "datasets";
  const TrainingFolder datasets = TrainingFolder::open(config, datasets_dir, true);
  const std::string id = random_hex(8);
  // Lies beside the final folder, so publishing is a rename within one directory instead of a
  // copy.
  const std::string temporary_name = "." + id + ".uploading";
  const fs::path temporary = datasets_dir / temporary_name;
  try {
    const TrainingFolder audio = datasets.child(temporary_name, true, config).child("audio", true, config);
    DatasetForm form(config, audio);
    form.read(*request.body_stream);

    // Field errors are collected and thrown together, so the client learns of all of them in one
    // answer. The form can only be judged after the whole body was read, because fields may follow
    // the files.
    Json errors = Json::array();
    const auto sent_name = form.text("name");
    if (!sent_name || sent_name->empty()) errors.push_back(missing_field("name"));
    // A form without the flag counts as all instrumental; text that is not a boolean is an error
    // and does not fall back to this.
    bool all_instrumental = true;
    if (const auto flag = form.text("all_instrumental")) {
      if (const auto parsed = boolean_from_text(trim(*flag))) {
        all_instrumental = *parsed;
      } else {
        errors.push_back(Json{{"type", "bool_parsing"},
                              {"loc", Json::array({"body", "all_instrumental"})},
                              {"msg", "Input should be a valid boolean, unable to interpret input"},
                              {"input", *flag}});
      }
    }
    if (form.file_parts() == 0) errors.push_back(missing_field("files"));
    if (!errors.empty()) throw ValidationError(std::move(errors));

    // A second emptiness test is needed after cleaning: a name of blanks passes the field check
    // above but is empty here and gets its own message.
    const std::string name = cut_code_points(trim(remove_controls(*sent_name)), 80);
    if (name.empty()) throw bad_request("Bitte gib dem Trainingsdatensatz einen Namen.");
    const std::string caption = cut_code_points(trim(blank_controls(form.text("caption").value_or(""))), 1200);
    const std::string genre = cut_code_points(trim(blank_controls(form.text("genre").value_or(""))), 200);
    const std::string tag = clean_tag(form.text("custom_tag").value_or(""));

    // Document and handover to the service user come before the rename, so the dataset never
    // appears under its id half written.
    training_write_json(config, temporary / "dataset.json",
                        create_dataset_document(form, name, caption, genre, tag, all_instrumental));
    training_hand_over_tree(config, temporary);
    const fs::path final_dir = datasets_dir / id;
    // RENAME_NOREPLACE makes the call fail if the id is already taken, instead of replacing what
    // is there.
    if (::renameat2(datasets.fd(), temporary_name.c_str(), datasets.fd(), id.c_str(), RENAME_NOREPLACE) != 0) {
      throw std::system_error(errno, std::generic_category(), "Trainingsdatensatz kann nicht gespeichert werden");
    }
    training_hand_over(config, final_dir);
    const std::size_t count = form.samples().size();
    return Response::json(Json{{"ok", true},
                               {"id", id},
                               {"name", name},
                               {"sample_count", count},
                               {"size_bytes", form.total_bytes()},
                               {"message", std::to_string(count) + " Audiodatei(en) wurden als Trainingsdatensatz gespeichert."}});
  } catch (...) {
    // Runs for refusals and system errors alike, so a rejected upload does not leave its audio on
    // the disk.
    training_remove_tree(datasets, temporary_name);
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Adapter load

// Turns the engine's refusals that users can act on into their own answers; passes the rest on.
// A refusal because the adapter's name is loaded already is no failure: the caller answers it as
// loaded (returns normally).
void handle_lora_error(const EngineError& error, const fs::path& final_dir) {
  const std::string& detail = error.detail();
  if (contains_folded(detail, "adapter name already in use")) return;
  if (contains_folded(detail, "model not initialized")) {
    throw conflict(
        "ACE-Step hat sein Musikmodell noch nicht geladen; das geschieht mit dem ersten Song nach dem Start. "
        "Erzeuge zuerst einen Song und lade den Adapter danach erneut.");
  }
  if (contains_folded(detail, "lora path not found")) {
    throw ApiError(502, "ACE-Step findet den Adapterordner nicht: " + final_dir.string() +
                            ". Studio und ACE-Step müssen denselben Speicherort sehen; der Adapter bleibt gespeichert.");
  }
  if (error.http_status() == 404) {
    throw not_implemented(
        "Dieser ACE-Step-API-Build stellt keinen LoRA-Ladeendpunkt bereit. Der fertige Adapter bleibt unverändert "
        "gespeichert: " + final_dir.string() + ". Nutze diesen Pfad in der ACE-Step-Oberfläche unter LoRA Adapter.");
  }
  if (contains_folded(detail, "quant") || contains_folded(detail, "int8")) {
    throw conflict(
        "ACE-Step kann LoRA nicht auf einem quantisierten Modell laden. Starte ACE-Step mit deaktivierter "
        "INT8-Quantisierung neu und versuche es erneut.");
  }
  throw error;
}

Response load_trained_adapter(const Config& config, const AceClient& engine, const Request& request) {
  const std::string& job_id = request.path_param("job_id");
  // Checked before the id becomes part of a path. The answer is the same kind as for an unknown
  // job.
  if (!is_training_id(job_id)) throw not_found("LoRA-Adapter nicht gefunden.");
  const fs::path job_dir = training_profile_root(config, request.context) / "jobs" / job_id;
  const Json state = training_read_json(config, job_dir / "state.json", Json::object());
  // The folder is worked out again from the job's state and the files on disk; the client sends
  // only the job id, never a path.
  const auto final_dir = state.is_object() ? finished_adapter_dir(job_dir, state) : std::nullopt;
  if (!final_dir) throw not_found("Der fertige LoRA-Adapter ist nicht vollständig vorhanden.");
  const std::string adapter_name = text_field(state, "adapter_name");
  // The fallback carries the job id, so unnamed adapters of different jobs do not share a name in
  // the engine.
  const Json body{{"lora_path", final_dir->string()},
                  {"adapter_name", adapter_name.empty() ? "ZivurErored-" + job_id : adapter_name}};
  Json envelope;
  Json payload;
  try {
    envelope = engine.ace_request_envelope("POST", "/v1/lora/load", LORA_LOAD_TIMEOUT, &body);
    // An error inside the envelope is judged like a failed call.
    payload = unwrap_payload(envelope);
  } catch (const EngineError& error) {
    handle_lora_error(error, *final_dir);
    // Reached only when handle_lora_error returned normally, that is when the name is in use
    // already; the request then succeeds, marked as already_loaded.
    payload = Json{{"message", "Der Adapter ist in ACE-Step bereits geladen."}, {"already_loaded", true}};
  }
  // When the engine's payload says nothing (null or an empty object, array or string), the whole
  // envelope is returned so the client still sees what the engine answered.
  const bool empty = payload.is_null() || (payload.is_object() && payload.empty()) || (payload.is_array() && payload.empty()) ||
                     (payload.is_string() && payload.get<std::string>().empty());
  return Response::json(Json{{"ok", true},
                             {"adapter", state.contains("adapter_name") ? state["adapter_name"] : Json(nullptr)},
                             {"path", final_dir->string()},
                             {"response", empty ? envelope : payload}});
}

// ---------------------------------------------------------------------------------------------
// Jobs

const std::vector<std::string> MODEL_VARIANTS = {"base", "turbo", "sft"};

Response preprocess_training_dataset(TrainingJobs& jobs, const Request& request) {
  BodyReader body(request);
  const std::string dataset_id = body.text("dataset_id", {.min = 8, .max = 40});
  const std::string variant = body.one_of("model_variant", MODEL_VARIANTS, {.fallback = "base"});
  const std::int64_t max_duration = body.integer("max_duration", {.min = 10, .max = 600, .fallback = 240});
  body.finish();
  return Response::json(jobs.preprocess(request.context, dataset_id, variant, max_duration));
}

Response start_lora_training(TrainingJobs& jobs, const Request& request) {
  BodyReader body(request);
  LoraSettings settings;
  settings.dataset_id = body.text("dataset_id", {.min = 8, .max = 40});
  settings.model_variant = body.one_of("model_variant", MODEL_VARIANTS, {.fallback = "base"});
  settings.epochs = body.integer("epochs", {.min = 1, .max = 500, .fallback = 100});
  settings.learning_rate = body.number("learning_rate", {.max = 0.01, .fallback = 0.0001});
  // The lower bound is exclusive, giving a range above 0 up to 0.01. Written as a negation so that
  // NaN, for which every comparison is false, is rejected too.
  if (!(settings.learning_rate > 0)) {
    body.reject("learning_rate", "greater_than", "Input should be greater than 0");
  }
  settings.rank = body.integer("rank", {.min = 4, .max = 128, .fallback = 32});
  settings.alpha = body.integer("alpha", {.min = 4, .max = 256, .fallback = 64});
  settings.gradient_accumulation = body.integer("gradient_accumulation", {.min = 1, .max = 32, .fallback = 4});
  body.finish();
  return Response::json(jobs.start_training(request.context, settings));
}

// The profile's own active job with the current end of its log; another profile's job is not shown.
Response training_status(const Config& config, TrainingJobs& jobs, const Request& request) {
  Json active = jobs.active_job();
  if (active.is_object() && text_field(active, "profile_key") == training_profile_key(request.context)) {
    active["log_tail"] = jobs.log_tail(active, 80, 16000);
  } else {
    active = nullptr;
  }
  const fs::path root = training_profile_root(config, request.context);
  return Response::json(Json{{"active_job", active}, {"datasets", list_datasets(config, root)}, {"adapters", list_adapters(config, root)}});
}

}  // namespace

void register_training_routes(Router& router, const Config& config, const AceClient& engine, JobRunner& runner) {
  const Config* c = &config;
  const AceClient* e = &engine;
  // The handlers share ownership of this one object, which lives as long as a route holds it.
  // Config and engine are captured as plain pointers and must outlive the router.
  const auto jobs = std::make_shared<TrainingJobs>(config, runner);
  router.get("/api/training", [c, jobs](Request& r) { return get_training_workspace(*c, *jobs, r); });
  router.get("/api/training/status", [c, jobs](Request& r) { return training_status(*c, *jobs, r); });
  // Both run the preflight first, which blocks this worker thread for up to 45 seconds.
  router.post("/api/training/preprocess", [jobs](Request& r) { return preprocess_training_dataset(*jobs, r); });
  router.post("/api/training/start", [jobs](Request& r) { return start_lora_training(*jobs, r); });
  router.post("/api/training/stop", [jobs](Request& r) { return Response::json(jobs->stop(r.context)); });
  // The probe blocks this worker thread for up to 45 seconds; the server's pool is sized for that.
  router.post("/api/training/preflight", [c](Request&) { return Response::json(training_preflight(*c)); });
  // A declared body beyond the dataset limit and the form's framing is refused before it is read;
  // below that each file and the total are checked while they are written.
  router.post("/api/training/datasets", [c](Request& r) { return create_training_dataset(*c, r); },
              RouteOptions{.max_body_bytes =
                               static_cast<std::size_t>(config.training_max_total_bytes + UPLOAD_FRAMING_ALLOWANCE),
                           .too_large_text = DATASET_TOO_LARGE_TEXT,
                           .streamed_body = true});
  router.post("/api/training/adapters/{job_id}/load",
              [c, e](Request& r) { return load_trained_adapter(*c, *e, r); });
}

}  // namespace studio
