#pragma once
// The account that owns the engine and runs the trainer and the component workers. One setting
// names it for every part of the server (ZIVURERORED_SERVICE_USER, Config::service_user).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace studio {

struct ServiceAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;  // as the account database names it
};

// The account called `name`, or nothing when there is none.
std::optional<ServiceAccount> find_account(std::string_view name);

// The name of the account this process runs as (its effective user id), or nothing.
std::optional<std::string> current_account_name();

}  // namespace studio
