/*
 * Maps a request's user to a private profile folder and reports what the training folders hold:
 * finished tensor files, the audio a dataset refers to, and whether a model variant has a usable
 * checkpoint. Dataset paths are built in steps, from user to hashed key, to profile root, to a
 * checked dataset id. The scanning functions then work on a folder they are handed and sort any
 * file list they return. They keep no state between calls, so each answer reflects the disk at
 * that moment.
 */
#include "training/training_files.h"

#include "core/api_error.h"
#include "core/text.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace studio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Hashed in place of a user id when the request has none. Changing this text or the digit count
// below gives profiles a new key, and their existing folders are no longer found.
constexpr std::string_view DEFAULT_PROFILE_TEXT = "local-default-profile";
constexpr std::size_t PROFILE_KEY_DIGITS = 20;
// Tried by exact name before the general scan in training_variant_checkpoint_exists. An index file
// counts on its own here.
constexpr std::array<std::string_view, 7> CHECKPOINT_WEIGHT_FILES = {
    "model.safetensors",
    "model.safetensors.index.json",
    "pytorch_model.bin",
    "pytorch_model.bin.index.json",
    "diffusion_pytorch_model.safetensors",
    "diffusion_pytorch_model.safetensors.index.json",
    "diffusion_pytorch_model.bin",
};
// Lower case and with the dot, as allowed_training_audio compares them with a lower-cased
// extension.
constexpr std::array<std::string_view, 6> TRAINING_AUDIO_EXTENSIONS = {".wav", ".mp3", ".flac", ".ogg", ".opus", ".m4a"};

std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 nicht verfügbar");
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  // The buffer has room for the largest digest, so `length` and not the array size sets the loop:
  // 32 bytes become 64 digits, high half first.
  for (unsigned int i = 0; i < length; ++i) {
    hex += DIGITS[digest[i] >> 4];
    hex += DIGITS[digest[i] & 0x0f];
  }
  return hex;
}

bool non_empty_file(const fs::path& path) {
  std::error_code error;
  // The final error check matters: when file_size fails it returns the largest possible value,
  // which would pass as greater than zero.
  return fs::is_regular_file(path, error) && fs::file_size(path, error) > 0 && !error;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool allowed_training_audio(const fs::path& path) {
  const std::string extension = to_lower(path.extension().string());
  return std::find(TRAINING_AUDIO_EXTENSIONS.begin(), TRAINING_AUDIO_EXTENSIONS.end(), extension) !=
         TRAINING_AUDIO_EXTENSIONS.end();
}

// `path` with every link resolved, when it lies inside `folder` (already resolved).
std::optional<fs::path> resolved_inside(const fs::path& path, const fs::path& folder) {
  std::error_code error;
  // Also accepts a path whose last parts do not exist, so callers still have to check for a
  // regular file.
  const fs::path resolved = fs::weakly_canonical(path, error);
  if (error) return std::nullopt;
  // Compares whole path components, not characters: /data/ab is not inside /data/a. The folder
  // itself is refused as well.
  const auto [folder_end, unused] = std::mismatch(folder.begin(), folder.end(), resolved.begin(), resolved.end());
  if (folder_end != folder.end() || resolved == folder) return std::nullopt;
  return resolved;
}

}  // namespace

// The hash gives a fixed-length folder name made of hex digits, so no character of the user id,
// such as a slash, reaches the path.
std::string training_profile_key(const RequestContext& context) {
  const std::string_view source = context.user_id ? std::string_view(*context.user_id) : DEFAULT_PROFILE_TEXT;
  return sha256_hex(source).substr(0, PROFILE_KEY_DIGITS);
}

fs::path training_profile_root(const Config& config, const RequestContext& context) {
  const fs::path root = config.training_root / "profiles" / training_profile_key(context);
  training_create_folder(config, root);
  return root;
}

bool is_training_id(std::string_view id) {
  // Exactly 16 lower-case hex digits leave no room for a separator or "..", so an id is always a
  // single path component.
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

fs::path training_dataset_dir(const Config& config, const RequestContext& context, std::string_view dataset_id) {
  if (is_training_id(dataset_id)) {
    const fs::path folder = training_profile_root(config, context) / "datasets" / std::string(dataset_id);
    try {
      // Opened just as a test; the result is dropped. A malformed id and a folder that cannot be
      // opened end in the same not-found answer.
      static_cast<void>(TrainingFolder::open(config, folder, false));
      return folder;
    } catch (const std::system_error&) {
      // A missing folder, or a link in its place: no dataset of this profile.
    }
  }
  throw not_found("Trainingsdatensatz nicht gefunden.");
}

std::vector<fs::path> training_final_tensor_files(const fs::path& dataset_dir) {
  std::vector<fs::path> found;
  std::error_code error;
  // symlink_status does not follow links, so a link named "tensors" is not walked.
  if (!fs::is_directory(fs::symlink_status(dataset_dir / "tensors", error))) return {};
  fs::recursive_directory_iterator walk(dataset_dir / "tensors", error);
  if (error) return {};
  for (auto it = fs::begin(walk); it != fs::end(walk); it.increment(error)) {
    if (error) return {};
    const std::string name = it->path().filename().string();
    std::error_code file_error;
    // A name ending in ".tmp.pt" also ends in ".pt" and needs its own exclusion. Links and empty
    // files do not count either.
    if (ends_with(name, ".pt") && !ends_with(name, ".tmp.pt") && fs::is_regular_file(it->symlink_status(file_error)) &&
        it->file_size(file_error) > 0 && !file_error) {
      found.push_back(it->path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The sample list in dataset.json comes first; the audio folder is searched only if that list
// yields no usable file.
std::vector<fs::path> training_expected_audio(const Config& config, const fs::path& dataset_dir) {
  std::error_code error;
  // resolved_inside expects a folder whose links are already resolved.
  const fs::path folder = fs::weakly_canonical(dataset_dir, error);
  if (error) return {};
  std::map<std::string, fs::path> by_name;
  const Json dataset = training_read_json(config, dataset_dir / "dataset.json", Json::object());
  const Json* samples = dataset.is_object() && dataset.contains("samples") ? &dataset["samples"] : nullptr;
  if (samples != nullptr && samples->is_array()) {
    for (const Json& sample : *samples) {
      if (!sample.is_object()) continue;
      std::string given;
      if (sample.contains("audio_path") && sample["audio_path"].is_string()) given = sample["audio_path"];
      // The file name is used only when audio_path is missing, empty or not a string.
      if (given.empty() && sample.contains("filename") && sample["filename"].is_string()) given = sample["filename"];
      if (given.empty()) continue;
      fs::path path(given);
      if (path.is_relative()) path = folder / path;
      // Drops entries that lead out of the dataset, whether by an absolute path, by ".." or
      // through a link.
      const auto resolved = resolved_inside(path, folder);
      std::error_code file_error;
      if (!resolved || !fs::is_regular_file(*resolved, file_error) || !allowed_training_audio(*resolved)) continue;
      // Keyed by bare file name, so of a/x.wav and b/x.wav the one listed later remains.
      by_name[resolved->filename().string()] = *resolved;
    }
  }
  std::vector<fs::path> found;
  for (const auto& [name, path] : by_name) found.push_back(path);
  if (found.empty()) {
    fs::recursive_directory_iterator walk(folder / "audio", error);
    if (!error) {
      for (auto it = fs::begin(walk); it != fs::end(walk); it.increment(error)) {
        if (error) break;
        const auto resolved = resolved_inside(it->path(), folder);
        std::error_code file_error;
        if (resolved && fs::is_regular_file(*resolved, file_error) && allowed_training_audio(*resolved)) {
          found.push_back(*resolved);
        }
      }
    }
  }
  // The map was ordered by file name and a directory walk has no set order; sorting gives both
  // sources the same order by path.
  std::sort(found.begin(), found.end());
  return found;
}

bool training_variant_checkpoint_exists(const Config& config, std::string_view variant) {
  if (std::find(config.training_variants.begin(), config.training_variants.end(), variant) ==
      config.training_variants.end()) {
    return false;
  }
  const std::string long_name = "acestep-v15-" + std::string(variant);
  std::error_code error;
  fs::directory_iterator folders(config.training_checkpoint_dir, error);
  if (error) return false;
  for (auto it = fs::begin(folders); it != fs::end(folders); it.increment(error)) {
    if (error) return false;
    // Only the folder name is case-folded; the variant is compared as it was given.
    const std::string name = case_fold(it->path().filename().string());
    std::error_code kind_error;
    if ((name != long_name && name != variant) || !it->is_directory(kind_error)) continue;
    const fs::path candidate = it->path();
    // A folder needs config.json as well as weights. If either is missing the loop goes on, as the
    // short and the long folder name may both exist.
    if (!fs::exists(candidate / "config.json", kind_error)) continue;
    for (const std::string_view weight : CHECKPOINT_WEIGHT_FILES) {
      if (non_empty_file(candidate / std::string(weight))) return true;
    }
    std::error_code list_error;
    // Covers weights under other names, such as numbered shards.
    fs::directory_iterator files(candidate, list_error);
    if (list_error) return false;
    for (auto file = fs::begin(files); file != fs::end(files); file.increment(list_error)) {
      if (list_error) return false;
      const std::string extension = file->path().extension().string();
      if ((extension == ".safetensors" || extension == ".bin") && non_empty_file(file->path())) return true;
    }
  }
  return false;
}

}  // namespace studio
