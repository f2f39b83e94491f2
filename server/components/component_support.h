#pragma once
// Small pieces the component files share: quiet file reads, environment edits and the lock that
// serialises update checks and install starts within this process. Internal to this folder.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

// Serialises the update check and the whole start sequence of an install within this process; the
// lock directory does the same across processes.
std::mutex& component_mutex();

// The file's content, "" when it cannot be read.
std::string read_small_file(const std::filesystem::path& file);
bool exists_quietly(const std::filesystem::path& path);
std::string or_default(std::string value, std::string fallback);

// The value of `name` in an environment of "NAME=value" entries, "" when unset.
std::string environment_value(const std::vector<std::string>& env, std::string_view name);
// Sets `name`; with `keep` an existing value stays.
void set_environment(std::vector<std::string>& env, std::string_view name, std::string_view value, bool keep = false);

// A child's output as UTF-8, undecodable bytes replaced.
std::string clean_output(std::string_view bytes);

}  // namespace studio
