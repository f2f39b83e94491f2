#pragma once
// The rules of the application update channel that need no network and no file system: which
// addresses count as an external HTTPS server, how versions compare, what a valid manifest holds,
// and which paths an update package may carry.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

inline constexpr std::int64_t UPDATE_PACKAGE_MAX_BYTES = 350LL * 1024 * 1024;  // package and each file
inline constexpr std::int64_t UPDATE_UNPACKED_MAX_BYTES = 4 * UPDATE_PACKAGE_MAX_BYTES;
inline constexpr std::size_t UPDATE_MAX_FILES = 6000;
inline constexpr std::size_t UPDATE_MANIFEST_MAX_BYTES = 64 * 1024;
inline constexpr std::string_view UPDATE_PRODUCT = "ZivurErored";

// The parts of an external HTTPS address that the channel compares.
struct HttpsAddress {
  std::string url;   // trimmed, as given
  std::string host;  // lower case; an IPv6 literal without brackets
  long port = 443;
};

// Checks `text` (trimmed) as the address of an external HTTPS server: scheme https, a host, no user
// name, password or fragment; no local host name; no IP literal outside the global unicast ranges
// (IPv4-mapped IPv6 judged by its IPv4 address). Throws ApiError 400 with the German reason.
HttpsAddress validate_external_https_url(std::string_view text);

// True for an IPv4 or IPv6 literal that is not a global unicast address; false for a global one
// and for anything that is not an IP literal.
bool is_non_global_ip_literal(std::string_view host);

// "X.Y.Z" (surrounding blanks ignored) as three integers; nullopt for anything else ("v1.0.64",
// "1.2", "1.2.3.4", signs, blanks inside, numbers too large).
std::optional<std::array<std::int64_t, 3>> version_parts(std::string_view text);

// -1, 0 or 1 as `a` is older than, the same as or newer than `b`.
int compare_versions(const std::array<std::int64_t, 3>& a, const std::array<std::int64_t, 3>& b);

// Validates a fetched manifest document against the manifest's own address, the installed version
// and the current time (`expires_at` must name a later moment) and returns the form the state
// document stores. Throws ApiError 502 (or 400 from the address rule for package_url) with the
// German reason.
nlohmann::ordered_json validate_update_manifest(const nlohmann::json& document, const HttpsAddress& manifest,
                                                std::string_view installed_version, std::time_t now);

// Where a package entry goes once its path has passed the rules.
enum class EntryTarget { tree, launcher };

// Splits an entry name into its path components: backslashes read as slashes, empty and "."
// components dropped. nullopt when the name is unsafe: nothing remains, it starts with "/", a
// component is "..", or it holds a control character or ":".
std::optional<std::vector<std::string>> split_entry_path(std::string_view name);

// Whether the components contain a folder that an update must never touch (runtime, user and model
// data, version control, environments, caches), compared ignoring case.
bool has_forbidden_component(const std::vector<std::string>& components);

// Where an entry with these components (wrapper folder already removed) belongs; nullopt when the
// package may not carry it. Folders and root files match in exact letter case, the launcher's name
// ignoring case.
std::optional<EntryTarget> allowed_entry_target(const std::vector<std::string>& components);

// The files (besides the launcher) that every package must carry, relative to the package root.
const std::vector<std::string>& required_package_files();

// The program folders and root files that an installation moves, in the order it moves them.
std::vector<std::string> replaced_items();

}  // namespace studio
