#pragma once
// The adapter training workspace on disk: one folder per profile below the training root, named by
// a key derived from the profile id, holding the uploaded datasets and the training jobs.
//
//   <training root>/profiles/<key>/datasets/<dataset id>/{dataset.json, audio/, tensors/, ...}
//   <training root>/profiles/<key>/datasets/.<dataset id>.uploading/   while an upload is written
//   <training root>/profiles/<key>/jobs/<job id>/{state.json, training.log, output/...}
//
// The trainer runs as the service user, never as root, so whatever the server creates here while it
// runs as root is handed to that account; the server reaches into the tree only as
// training_tree.h describes.

#include "core/config.h"
#include "core/request_context.h"
#include "training/training_tree.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

// The first 20 hexadecimal digits of the SHA-256 of the profile id (of "local-default-profile"
// when no profile is signed in).
std::string training_profile_key(const RequestContext& context);

// The profile's training folder; created (and handed over) on every call.
std::filesystem::path training_profile_root(const Config& config, const RequestContext& context);

// True for 16 lower-case hexadecimal digits, the form of dataset and job ids.
bool is_training_id(std::string_view id);

// The dataset's folder; 404 "Trainingsdatensatz nicht gefunden." unless the id has the id form and
// the folder exists.
std::filesystem::path training_dataset_dir(const Config& config, const RequestContext& context,
                                           std::string_view dataset_id);

// The preprocessed tensors of a dataset: non-empty regular files below `tensors` ending in ".pt"
// but not ".tmp.pt" (the preprocessor's first-pass intermediates), sorted; none when unreadable.
// Links count as no file, and a `tensors` that is a link as none at all.
std::vector<std::filesystem::path> training_final_tensor_files(const std::filesystem::path& dataset_dir);

// The audio files of a dataset as the engine's trainer resolves them: the samples' paths inside the
// dataset folder with an allowed extension, else every allowed file below `audio`; sorted.
std::vector<std::filesystem::path> training_expected_audio(const Config& config, const std::filesystem::path& dataset_dir);

// Whether the checkpoint folder holds a complete model of `variant`.
bool training_variant_checkpoint_exists(const Config& config, std::string_view variant);

}  // namespace studio
