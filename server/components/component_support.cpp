/*
 * Gives the component code quiet helpers: a read that fails yields an empty text, a path check
 * never throws for an unreadable folder, and environment lists are edited in place.
 */
#include "components/component_support.h"

#include "system/utf8_repair.h"

#include <fstream>
#include <iterator>

namespace studio {
namespace fs = std::filesystem;

std::mutex& component_mutex() {
  // Created on first use, which the language makes thread-safe. It is not recursive, so its holder
  // must not lock it again.
  static std::mutex mutex;
  return mutex;
}

std::string read_small_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists_quietly(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::string or_default(std::string value, std::string fallback) {
  return value.empty() ? fallback : value;
}

std::string environment_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    // The `=` after the name keeps `PATH` from matching `PATHEXT=x`; the size test comes first so
    // that this index lies inside the entry.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return {};
}

void set_environment(std::vector<std::string>& env, std::string_view name, std::string_view value, bool keep) {
  for (auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      if (!keep) entry = std::string(name) + "=" + std::string(value);
      return;
    }
  }
  env.push_back(std::string(name) + "=" + std::string(value));
}

std::string clean_output(std::string_view bytes) { return Utf8Repair().feed(bytes, true); }

}  // namespace studio
