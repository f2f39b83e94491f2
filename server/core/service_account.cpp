/*
 * Looks accounts up with the reentrant passwd calls, whose results point into a local buffer, so
 * the strings are copied out before returning.
 */
#include "core/service_account.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace studio {

std::optional<ServiceAccount> find_account(std::string_view name) {
  const std::string wanted(name);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown name can return 0 with found left null, so both are checked; errors give the same
  // empty result.
  if (wanted.empty() || ::getpwnam_r(wanted.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return ServiceAccount{found->pw_name, found->pw_uid, found->pw_gid, found->pw_dir ? found->pw_dir : ""};
}

std::optional<std::string> current_account_name() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

}  // namespace studio
