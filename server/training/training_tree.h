#pragma once
// The training tree as the server touches it. Everything below the training root belongs to the
// service account, which the trainer runs as: while the server works there, the trainer may have
// replaced any folder or file with a link to something of root's, or a file with a FIFO. So the
// server never resolves a path through the tree. It opens the root from the data folder, then
// each folder below it one name at a time from the descriptor of the one above (O_NOFOLLOW, so a
// link is refused), and creates, reads, writes, renames, removes and hands over entries only by
// name relative to such a descriptor, never following a link at the last name either.
//
// A path outside the training tree given to these functions is refused (std::invalid_argument).

#include "core/config.h"

#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace studio {

class TrainingFolder {
 public:
  // Opens `folder` (the training root or a folder below it). With `create`, the missing folders
  // are made, and every folder on the way below the data folder is handed to the service account.
  // Throws std::system_error: ENOENT for a missing folder, ELOOP or ENOTDIR where a part is a link
  // or no folder.
  static TrainingFolder open(const Config& config, const std::filesystem::path& folder, bool create);

  TrainingFolder(TrainingFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  TrainingFolder& operator=(TrainingFolder&& other) noexcept;
  TrainingFolder(const TrainingFolder&) = delete;
  TrainingFolder& operator=(const TrainingFolder&) = delete;
  ~TrainingFolder();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // A subfolder `name` of this one (with `create` made when missing and handed over).
  TrainingFolder child(const std::string& name, bool create, const Config& config) const;

 private:
  TrainingFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

// Whether `path` is the training root or lies below it (by its names; nothing is resolved).
bool in_training_tree(const Config& config, const std::filesystem::path& path);

// Makes `folder` and its missing parents inside the tree, each handed over.
void training_create_folder(const Config& config, const std::filesystem::path& folder);

// The JSON document at `path`, or `fallback` when it is missing, no regular file of its own (a
// link, say) or not valid JSON.
nlohmann::ordered_json training_read_json(const Config& config, const std::filesystem::path& path,
                                          const nlohmann::ordered_json& fallback);

// Writes `document` (indent 2, non-ASCII kept, final line break) to a new "<name>.tmp" beside the
// target (whatever had that name is removed first; the new file is created exclusively) with mode
// 0640, hands it over and renames it over the target; the parent is created when missing.
void training_write_json(const Config& config, const std::filesystem::path& path, const nlohmann::ordered_json& document);

// Hands `path` (or the whole tree below it, links skipped and never followed) to the service
// account when the server runs as root; does nothing otherwise or when that fails. A path outside
// the training tree (the checkpoint folder) is handed over only when it is no link.
void training_hand_over(const Config& config, const std::filesystem::path& path);
void training_hand_over_tree(const Config& config, const std::filesystem::path& path);

// Opens the log `name` in `folder` for appending (created with mode 0640 and handed over when
// missing); a link or anything but a regular file there is refused with std::system_error.
int training_open_log(const Config& config, const TrainingFolder& folder, const std::string& name);

// Removes the entry `name` of `folder` and, for a folder, everything below it; links are removed,
// never followed. Errors are ignored.
void training_remove_tree(const TrainingFolder& folder, const std::string& name);

// The service account's ids when the server runs as root and the account exists.
std::optional<std::pair<uid_t, gid_t>> training_hand_over_ids(const Config& config);

}  // namespace studio
