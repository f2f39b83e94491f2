/*
 * Decides whether an update offer and the paths inside its package are acceptable, working on text
 * alone. Addresses go through libcurl's URL parser, then through name and IP range tests, and come
 * back as an HttpsAddress. validate_update_manifest uses the same route for package_url, compares
 * the result with the manifest's own HttpsAddress and builds a fresh JSON object. Entry paths are
 * split by split_entry_path, and has_forbidden_component and allowed_entry_target then judge the
 * components independently, so both have to be asked. Refused addresses and manifests throw, while
 * refused versions and paths come back as nullopt.
 */
#include "updates/update_rules.h"

#include "clients/curl_support.h"
#include "core/api_error.h"
#include "core/loopback.h"
#include "core/text.h"
#include "updates/manifest_signature.h"

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <set>

namespace studio {
namespace {

constexpr std::string_view INVALID_ADDRESS_TEXT = "Der externe Updatekanal benötigt eine gültige HTTPS-Manifestadresse.";
constexpr std::string_view LOCAL_HOST_TEXT = "Der Updatekanal muss auf einem extern erreichbaren HTTPS-Server liegen.";
constexpr std::string_view LOCAL_IP_TEXT =
    "Private oder lokale IP-Adressen sind für den externen Updatekanal nicht zulässig.";
constexpr std::string_view VERSION_TEXT =
    "Ungültige Versionsangabe im Update-Manifest: Versionsnummer muss dem Format X.Y.Z entsprechen.";

// Matched in exact letter case against the first path component. replaced_items returns these
// first and in this order, so reordering the list changes the order of the installation's moves.
const std::vector<std::string> ALLOWED_FOLDERS = {"app", "docs", "embedded_payload", "tools"};
// The release files at the package root. The last four are the build description of the release
// (CMakeLists.txt, CMakePresets.json, Makefile) and the configuration example of the product tree.
const std::set<std::string> ALLOWED_ROOT_FILES = {
    "VERSION.txt", "BUILD_ID.txt", "README.md", "CHANGELOG.md", "LICENSE-ZIVURERORED.txt", "requirements.txt",
    "BUILD_EXE.md", "BUILD_LAUNCHER.ps1", "INSTALL_ZIVURERORED.cmd", "START_ZIVURERORED.cmd",
    "DIAGNOSE_ZIVURERORED.cmd", "TECHNICAL_CONCEPT.md", "UPDATE-SERVER-README.md", "update-manifest.example.json",
    "APP_DEPENDENCIES_UPDATE_PENDING", "CMakeLists.txt", "CMakePresets.json", "Makefile", ".env.example"};
// Compared in lower case.
const std::set<std::string> FORBIDDEN_COMPONENTS = {"data", ".runtime", "logs", "engine", ".git", ".venv",
                                                    "__pycache__", ".cache"};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Copies the part out because libcurl allocates it and it has to go back through curl_free. A
// missing part and a failed lookup both give an empty string, so a caller cannot tell an absent
// user name from an empty one.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

bool ipv4_non_global(std::uint32_t a) {
  struct Range {
    std::uint32_t base;
    int bits;
  };
  static constexpr Range ranges[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0586300, 24}, {0xC0A80000, 16},
      {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4}};
  for (const auto& range : ranges) {
    const std::uint32_t mask = range.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - range.bits);
    if ((a & mask) == range.base) return true;
  }
  return false;
}

bool ipv6_non_global(const unsigned char (&b)[16]) {
  static constexpr unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(std::begin(mapped_prefix), std::end(mapped_prefix), b)) {
    return ipv4_non_global(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 | std::uint32_t{b[14]} << 8 | b[15]);
  }
  // Only 2000::/3 holds global unicast addresses; inside it, the protocol assignments (2001::/23),
  // documentation (2001:db8::/32, 3fff::/20) and 6to4 (2002::/16, an IPv4 address in disguise).
  if ((b[0] & 0xE0) != 0x20) return true;
  // A /23 covers two bytes and seven bits, so the third byte may be 0 or 1. 2001:db8:: has 0x0D
  // there and needs its own test below.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return true;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return true;
  if (b[0] == 0x20 && b[1] == 0x02) return true;
  if (b[0] == 0x3F && b[1] == 0xFF && (b[2] & 0xF0) == 0) return true;
  return false;
}

// The authority as written ("host:port", with user information if any); empty when there is none
// ("https:///x", which libcurl would read as a host named after the path).
std::string_view authority(std::string_view url) {
  // The result is a view into `url`, so the string behind the argument has to outlive it.
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  const std::string_view rest = url.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// Returns -1 for empty, overflowing or partly numeric text. from_chars also accepts a minus sign,
// so -1 is a clear failure mark only when the caller passes nothing but digits, as version_parts
// makes sure of beforehand.
std::int64_t parse_number(std::string_view digits) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return -1;
  return value;
}

// A field of the wrong type counts as absent and yields the fallback, so optional fields cannot
// make a manifest fail. The fallback itself is returned uncut.
std::string text_or(const nlohmann::json& document, const char* key, std::string fallback, std::size_t keep) {
  const auto found = document.find(key);
  if (found == document.end() || !found->is_string()) return fallback;
  return cut_code_points(found->get<std::string>(), keep);
}

}  // namespace

// The first differing part decides, from major to patch: 1.10.0 against 1.9.99 stops at 10 > 9 and
// gives 1, which a text comparison would get wrong.
int compare_versions(const std::array<std::int64_t, 3>& a, const std::array<std::int64_t, 3>& b) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

bool is_non_global_ip_literal(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise. It accepts IPv4
  // only as four decimal numbers; a host written as one number, such as 2130706433, is recognised
  // because libcurl's parser has already rewritten it as 127.0.0.1.
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return ipv4_non_global(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return ipv6_non_global(v6.s6_addr);
  return false;
}

HttpsAddress validate_external_https_url(std::string_view text) {
  HttpsAddress address;
  address.url = trim(text);
  CurlPtr<CURLU> url(curl_url());
  // The flag lets libcurl parse schemes it has no support for, which leaves the verdict on the
  // scheme to the test below.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    throw bad_request(std::string(INVALID_ADDRESS_TEXT));
  }
  std::string host = url_part(url.get(), CURLUPART_HOST);
  if (to_lower(url_part(url.get(), CURLUPART_SCHEME)) != "https" || host.empty() ||
      !url_part(url.get(), CURLUPART_USER).empty() || !url_part(url.get(), CURLUPART_PASSWORD).empty() ||
      !url_part(url.get(), CURLUPART_FRAGMENT).empty() || address.url.find('#') != std::string::npos ||
      authority(address.url).empty() || authority(address.url).find('@') != std::string_view::npos) {
    throw bad_request(std::string(INVALID_ADDRESS_TEXT));
  }
  // inet_pton does not accept the brackets a URL puts around an IPv6 literal.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = to_lower(host);
  // A fully qualified name may end in a dot, so "LOCALHOST." has to become "localhost" before it
  // is compared. The suffixes below start with a dot so that they match whole labels: "nas.local"
  // is refused, "nas-local" is not.
  std::string name = host;
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || name == "localhost.localdomain" || ends_with(name, ".localhost") ||
      ends_with(name, ".local") || ends_with(name, ".internal")) {
    throw bad_request(std::string(LOCAL_HOST_TEXT));
  }
  if (is_non_global_ip_literal(host)) throw bad_request(std::string(LOCAL_IP_TEXT));
  address.host = host;
  const std::string port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  address.port = port.empty() ? 443 : parse_number(port);
  return address;
}

std::optional<std::array<std::int64_t, 3>> version_parts(std::string_view text) {
  const std::string version = trim(text);
  std::array<std::int64_t, 3> parts{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? version.find('.', start) : version.size();
    if (end == std::string::npos) return std::nullopt;
    const std::string_view digits = std::string_view(version).substr(start, end - start);
    // Fifteen digits stay well within 64 bits, so parse_number cannot overflow on what passes
    // here. The digit test also rules out signs and inner blanks.
    if (digits.empty() || digits.size() > 15 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    parts[i] = parse_number(digits);
    start = end + 1;
  }
  return parts;
}

nlohmann::ordered_json validate_update_manifest(const nlohmann::json& document, const HttpsAddress& manifest,
                                                std::string_view installed_version, std::time_t now) {
  // find is called only on an object; for anything else `product` is just a placeholder, and the
  // condition below stops before using it. Checks run in order and the first failure throws, so a
  // document for another product is refused as such whatever else is wrong.
  const auto product = document.is_object() ? document.find("product") : document.end();
  if (!document.is_object() || product == document.end() || !product->is_string() ||
      !equals_ignoring_ascii_case(product->get<std::string>(), UPDATE_PRODUCT)) {
    throw bad_gateway("Das Manifest gehört nicht zu ZivurErored.");
  }
  const auto version_field = document.find("version");
  const std::string version = version_field != document.end() && version_field->is_string()
                                  ? trim(version_field->get<std::string>())
                                  : std::string();
  const auto offered = version_parts(version);
  const auto installed = version_parts(installed_version);
  // A malformed installed version is refused with the same text as a malformed offer, since
  // without it there is nothing to compare.
  if (!offered || !installed) throw bad_gateway(std::string(VERSION_TEXT));

  const auto package_field = document.find("package_url");
  // A missing or non-string package_url becomes an empty address, which the address rule refuses
  // with its 400 rather than a 502.
  const HttpsAddress package = validate_external_https_url(
      package_field != document.end() && package_field->is_string() ? package_field->get<std::string>() : "");
  // Both addresses have passed the https rule, so equal host and port mean the same origin. Letter
  // case does not matter, because both hosts are already in lower case.
  if (package.host != manifest.host || package.port != manifest.port) {
    throw bad_gateway("Das Updatepaket muss auf demselben HTTPS-Server wie das Manifest liegen.");
  }

  const auto digest_field = document.find("sha256");
  std::string digest = digest_field != document.end() && digest_field->is_string() ? digest_field->get<std::string>() : "";
  // Upper-case digests are accepted, but the stored form is lower case.
  digest = to_lower(digest);
  if (digest.size() != 64 ||
      !std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    throw bad_gateway("Das Manifest enthält keinen gültigen SHA-256-Prüfwert.");
  }
  const auto size_field = document.find("size_bytes");
  // The type test refuses 12.5, true and "1234". JSON integers above the signed range are held as
  // unsigned and would turn negative when read as int64_t, so they fail too. The limit itself,
  // 367001600 bytes, is allowed.
  if (size_field == document.end() || !size_field->is_number_integer() || size_field->get<std::int64_t>() < 1 ||
      (size_field->is_number_unsigned() && size_field->get<std::uint64_t>() > std::uint64_t(UPDATE_PACKAGE_MAX_BYTES)) ||
      size_field->get<std::int64_t>() > UPDATE_PACKAGE_MAX_BYTES) {
    throw bad_gateway("Die angegebene Paketgröße ist ungültig oder überschreitet 350 MB.");
  }

  // A signed manifest stays valid only until its expiry time, so that an old one, replayed by
  // whoever controls the connection, cannot hold back a newer release for ever.
  const auto expiry_field = document.find("expires_at");
  const std::string expires_at =
      expiry_field != document.end() && expiry_field->is_string() ? expiry_field->get<std::string>() : std::string();
  const auto expiry = parse_expiry_time(expires_at);
  if (!expiry) throw bad_gateway("Das Update-Manifest enthält kein gültiges Ablaufdatum (expires_at).");
  // The expiry moment itself already counts as expired.
  if (*expiry <= now) throw bad_gateway("Das Update-Manifest ist abgelaufen (gültig bis " + expires_at + ").");

  // ordered_json keeps the insertion order, so the order of these assignments is the order of the
  // stored keys. Fields of the manifest that are not named here are dropped.
  nlohmann::ordered_json validated;
  validated["product"] = UPDATE_PRODUCT;
  validated["channel"] = text_or(document, "channel", "stable", 24);
  validated["version"] = version;
  // An equal or older offer is still a valid manifest; it only sets this to false.
  validated["update_available"] = compare_versions(*offered, *installed) > 0;
  validated["package_url"] = package.url;
  validated["sha256"] = digest;
  validated["size_bytes"] = size_field->get<std::int64_t>();
  validated["release_notes"] = text_or(document, "release_notes", "", 4000);
  validated["expires_at"] = expires_at;
  validated["manifest_url"] = manifest.url;
  return validated;
}

std::optional<std::vector<std::string>> split_entry_path(std::string_view name) {
  std::string path(name);
  // Has to precede the checks, otherwise "\etc" would not count as absolute and "a\..\b" would
  // hide its "..".
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path.front() == '/') return std::nullopt;
  // Plain char may be signed, and bytes of UTF-8 text from 128 up would then be negative and count
  // as control characters without the cast. Refusing ":" rules out drive letters such as "C:/x".
  if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == ':'; })) {
    return std::nullopt;
  }
  std::vector<std::string> components;
  std::size_t start = 0;
  // Running up to and including the length handles a trailing slash: for "app/" the last round
  // starts at 4, reads an empty component and drops it. ".." is refused rather than resolved, even
  // where the path would stay inside the package.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(start, end - start);
    if (component == "..") return std::nullopt;
    if (!component.empty() && component != ".") components.push_back(component);
    start = end + 1;
  }
  if (components.empty()) return std::nullopt;
  return components;
}

// Looks at every level of the path but compares whole components, so "app/DATA/x" is caught while
// "app/database.js" is not.
bool has_forbidden_component(const std::vector<std::string>& components) {
  return std::any_of(components.begin(), components.end(),
                     [](const std::string& c) { return FORBIDDEN_COMPONENTS.count(to_lower(c)) > 0; });
}

std::optional<EntryTarget> allowed_entry_target(const std::vector<std::string>& components) {
  // A folder name alone does not qualify: "app" has one component and is not a root file. What
  // lies below the folder is not examined here, so {"app", "data", "x"} gives tree and only
  // has_forbidden_component objects.
  if (components.size() >= 2 &&
      std::find(ALLOWED_FOLDERS.begin(), ALLOWED_FOLDERS.end(), components.front()) != ALLOWED_FOLDERS.end()) {
    return EntryTarget::tree;
  }
  if (components.size() != 1) return std::nullopt;
  if (ALLOWED_ROOT_FILES.count(components.front()) > 0) return EntryTarget::tree;
  const std::string lower = to_lower(components.front());
  if (lower == "zivurerored.exe" || lower == "zivurerored.exe.new") return EntryTarget::launcher;
  return std::nullopt;
}

const std::vector<std::string>& required_package_files() {
  static const std::vector<std::string> files = {"app/main", "app/static/index.html", "BUILD_ID.txt",
                                                 "embedded_payload/app/main", "embedded_payload/BUILD_ID.txt",
                                                 "VERSION.txt"};
  return files;
}

// Built from the lists that allowed_entry_target consults, so a newly allowed name is also moved.
// The root files follow the folders in the set's byte order, which puts ".env.example" first and
// lower-case names last. The launcher is not included.
std::vector<std::string> replaced_items() {
  std::vector<std::string> items = ALLOWED_FOLDERS;
  items.insert(items.end(), ALLOWED_ROOT_FILES.begin(), ALLOWED_ROOT_FILES.end());
  return items;
}

}  // namespace studio
