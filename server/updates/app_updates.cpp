#include "updates/app_updates.h"

#include "clients/curl_support.h"
#include "core/api_error.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "http/router.h"
#include "updates/update_package.h"
#include "updates/update_rules.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace studio {
namespace {

constexpr std::string_view BUSY_TEXT = "Ein Anwendungsupdate wird bereits installiert.";
constexpr std::string_view NOT_CHECKED_TEXT = "Bitte zuerst nach einer neuen Version suchen.";
constexpr std::string_view PENDING_TEXT = "Updateprüfung steht noch aus.";

// One installation at a time, and no state written by a check while an installation runs.
std::mutex& install_mutex() {
  static std::mutex mutex;
  return mutex;
}

fs::path state_file(const Config& config) { return config.app_update_runtime_dir / "state.json"; }

OrderedJson read_state(const Config& config) {
  std::ifstream in(state_file(config), std::ios::binary);
  if (!in) return OrderedJson::object();
  OrderedJson state = OrderedJson::parse(in, nullptr, false);
  return state.is_object() ? state : OrderedJson::object();
}

void write_state(const Config& config, const OrderedJson& state) {
  fs::create_directories(config.app_update_runtime_dir);
  write_file_atomically(state_file(config), state.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

std::string installed_version(const Config& config) {
  std::ifstream in(config.root / "VERSION.txt", std::ios::binary);
  if (!in) return config.app_version;
  std::ostringstream text;
  text << in.rdbuf();
  return trim(text.str());
}

// The configured manifest address, or nullopt when even that breaks the address rule.
std::optional<HttpsAddress> configured_address(const Config& config) {
  try {
    return validate_external_https_url(config.app_update_manifest_url);
  } catch (const ApiError&) {
    return std::nullopt;
  }
}

void https_only(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
}

[[noreturn]] void manifest_failure(const std::string& reason) {
  throw bad_gateway("Update-Manifest konnte nicht geladen werden: " + cut_code_points(reason, 500));
}

OrderedJson fetch_update_manifest(const Config& config, const AppUpdateLimits& limits) {
  const HttpsAddress manifest = validate_external_https_url(config.app_update_manifest_url);
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) manifest_failure("libcurl nicht verfügbar");
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_base_options(curl.get(), manifest.url, limits.manifest_connect, error_buffer);
  https_only(curl.get());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limits.manifest_total.count()));
  CurlPtr<curl_slist> headers(curl_slist_append(nullptr, "Accept: application/json"));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  LimitedBody body(UPDATE_MANIFEST_MAX_BYTES);
  collect_answer(curl.get(), body);
  const CURLcode code = curl_easy_perform(curl.get());
  if (code == CURLE_WRITE_ERROR) manifest_failure("Die Update-Manifestdatei ist größer als 64 KB.");
  if (code != CURLE_OK) {
    log_warning("Update-Manifest nicht geladen: " + transfer_error(code, error_buffer));
    manifest_failure(transfer_failure_text(code) + " (" + manifest.host + ")");
  }
  const long status = response_status(curl.get());
  if (status < 200 || status > 299) manifest_failure("HTTP-Status " + std::to_string(status));
  const Json document = Json::parse(body.text, nullptr, false);
  if (document.is_discarded()) manifest_failure("Die Antwort ist kein gültiges JSON.");
  return validate_update_manifest(document, manifest, installed_version(config));
}

// The package transfer into a file: SHA-256 on the way, and no byte kept past the declared size.
struct Download {
  int fd = -1;
  EVP_MD_CTX* digest = nullptr;
  std::int64_t expected = 0;
  std::int64_t received = 0;
  int write_errno = 0;
};

size_t write_package(char* data, size_t size, size_t count, void* target) {
  auto& download = *static_cast<Download*>(target);
  const size_t bytes = size * count;
  download.received += static_cast<std::int64_t>(bytes);
  if (download.received > std::min(download.expected, UPDATE_PACKAGE_MAX_BYTES)) return 0;
  EVP_DigestUpdate(download.digest, data, bytes);
  for (size_t done = 0; done < bytes;) {
    const ssize_t put = ::write(download.fd, data + done, bytes - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      download.write_errno = errno;
      return 0;
    }
    done += static_cast<size_t>(put);
  }
  return bytes;
}

std::string to_hex(const unsigned char* bytes, unsigned length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Streams the package into `file` and checks its size and digest. Throws UpdateFailure.
void download_package(const OrderedJson& manifest, const fs::path& file, const AppUpdateLimits& limits) {
  const std::int64_t expected = manifest.at("size_bytes").get<std::int64_t>();
  Download download;
  download.expected = expected;
  download.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (download.fd < 0) throw UpdateFailure("Download-Datei konnte nicht angelegt werden: " + system_error_text(errno) + ".");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  download.digest = digest.get();
  EVP_DigestInit_ex(download.digest, EVP_sha256(), nullptr);

  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) {
    ::close(download.fd);
    throw UpdateFailure("Download fehlgeschlagen: libcurl nicht verfügbar");
  }
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_base_options(curl.get(), manifest.at("package_url").get<std::string>(), limits.package_connect, error_buffer);
  https_only(curl.get());
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.package_stall.count()));
  curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 1024L * 1024L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_package);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &download);
  const CURLcode code = curl_easy_perform(curl.get());
  const bool synced = ::fsync(download.fd) == 0;
  ::close(download.fd);
  const long status = response_status(curl.get());
  if (status != 0 && (status < 200 || status > 299)) {
    throw UpdateFailure("Download fehlgeschlagen: HTTP-Status " + std::to_string(status));
  }
  if (code == CURLE_WRITE_ERROR && download.write_errno != 0) {
    throw UpdateFailure("Download-Datei konnte nicht geschrieben werden: " +
                        (is_disk_full(download.write_errno) ? std::string(DISK_FULL_TEXT)
                                                            : system_error_text(download.write_errno) + "."));
  }
  if (download.received > UPDATE_PACKAGE_MAX_BYTES) throw UpdateFailure("Das Updatepaket überschreitet 350 MB.");
  if (code != CURLE_OK && code != CURLE_WRITE_ERROR) {
    log_warning("Updatepaket nicht geladen: " + transfer_error(code, error_buffer));
    throw UpdateFailure("Download fehlgeschlagen: " + transfer_failure_text(code));
  }
  if (!synced) throw UpdateFailure("Download-Datei konnte nicht geschrieben werden.");
  if (download.received != expected) {
    throw UpdateFailure("Paketgröße stimmt nicht: erwartet " + std::to_string(expected) + " Byte, geladen " +
                        std::to_string(download.received) + " Byte.");
  }
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(download.digest, value, &length);
  const std::string actual = to_hex(value, length);
  const std::string wanted = manifest.at("sha256").get<std::string>();
  if (actual.size() != wanted.size() || CRYPTO_memcmp(actual.data(), wanted.data(), actual.size()) != 0) {
    throw UpdateFailure("SHA-256-Prüfung fehlgeschlagen. Das Update wurde nicht installiert.");
  }
}

// The stored manifest, validated again: its version names files in the runtime folder and its
// address is where the package comes from, so a state document changed on disk must not steer either.
std::optional<OrderedJson> stored_manifest(const Config& config, const OrderedJson& state) {
  const auto found = state.find("manifest");
  if (found == state.end() || !found->is_object()) return std::nullopt;
  const auto manifest = configured_address(config);
  if (!manifest) return std::nullopt;
  try {
    return validate_update_manifest(Json::parse(found->dump()), *manifest, installed_version(config));
  } catch (const ApiError&) {
    return std::nullopt;
  }
}

}  // namespace

OrderedJson app_update_view(const Config& config) {
  const OrderedJson state = read_state(config);
  const auto value_or_null = [&state](const char* key) {
    const auto found = state.find(key);
    return found == state.end() ? OrderedJson() : *found;
  };
  const OrderedJson manifest = value_or_null("manifest");
  const bool has_manifest = manifest.is_object();
  const auto address = configured_address(config);

  OrderedJson view;
  view["installed_version"] = installed_version(config);
  view["manifest_url"] = config.app_update_manifest_url;
  view["server_host"] = address ? address->host : "";
  view["checked_at"] = value_or_null("checked_at");
  view["available_version"] = has_manifest && manifest.contains("version") ? manifest["version"] : OrderedJson();
  view["update_available"] = has_manifest && manifest.value("update_available", OrderedJson(true)) != OrderedJson(false);
  view["pending_version"] = value_or_null("pending_version");
  view["restart_required"] = value_or_null("restart_required") == OrderedJson(true);
  view["release_notes"] = has_manifest && manifest.contains("release_notes") && manifest["release_notes"].is_string()
                              ? manifest["release_notes"]
                              : OrderedJson("");
  const OrderedJson detail = value_or_null("detail");
  view["detail"] = detail.is_string() ? detail : OrderedJson(PENDING_TEXT);
  return view;
}

OrderedJson check_app_update_channel(const Config& config, const AppUpdateLimits& limits) {
  OrderedJson state;
  state["checked_at"] = now_iso();
  try {
    const OrderedJson manifest = fetch_update_manifest(config, limits);
    const std::string version = manifest["version"].get<std::string>();
    if (manifest["update_available"].get<bool>()) {
      state["manifest"] = manifest;
      state["detail"] = "Version " + version + " ist verfügbar.";
    } else {
      state["manifest"] = nullptr;
      state["checked_version"] = version;
      state["detail"] = "Du verwendest bereits die aktuelle Version " + version + ".";
    }
  } catch (const ApiError& error) {
    state["manifest"] = nullptr;
    state["detail"] = "Update-Server derzeit nicht erreichbar: " + cut_code_points(error.detail(), 320);
  }
  // An installation in progress writes its own outcome; a check meanwhile must not replace it.
  std::unique_lock lock(install_mutex(), std::try_to_lock);
  if (lock.owns_lock()) write_state(config, state);
  return app_update_view(config);
}

OrderedJson install_app_update(const Config& config, const AppUpdateLimits& limits) {
  std::unique_lock lock(install_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) throw conflict(std::string(BUSY_TEXT));
  const OrderedJson state = read_state(config);
  const auto manifest = stored_manifest(config, state);
  if (!manifest) throw conflict(std::string(NOT_CHECKED_TEXT));
  const std::string version = (*manifest)["version"].get<std::string>();

  std::error_code error;
  fs::create_directories(config.app_update_runtime_dir, error);
  const fs::path download = config.app_update_runtime_dir / ("download-" + version + ".zip");
  AppliedUpdate applied;
  try {
    download_package(*manifest, download, limits);
    applied = extract_and_apply_update_package(download, version, installed_version(config),
                                               {config.root, config.app_update_runtime_dir});
  } catch (const std::exception& failure) {
    fs::remove(download, error);
    const std::string reason = dynamic_cast<const UpdateFailure*>(&failure) != nullptr
                                   ? failure.what()
                                   : std::string("Dateisystemfehler: ") + failure.what();
    log_info("Anwendungsupdate " + version + " wurde nicht installiert: " + reason);
    throw bad_gateway("Anwendungsupdate wurde nicht installiert: " + cut_code_points(reason, 900));
  }

  OrderedJson next;
  next["checked_at"] = state.contains("checked_at") ? state["checked_at"] : OrderedJson();
  next["manifest"] = *manifest;
  next["pending_version"] = version;
  next["restart_required"] = true;
  next["detail"] = applied.message;
  write_state(config, next);

  OrderedJson answer;
  answer["ok"] = true;
  answer["version"] = version;
  answer["restart_required"] = true;
  answer["backup_path"] = applied.backup_path.string();
  answer["message"] = applied.message;
  return answer;
}

void register_app_update_routes(Router& router, const Config& config, AppUpdateLimits limits) {
  const Config* c = &config;
  router.get("/api/system/app-updates", [c](Request&) { return Response::json(app_update_view(*c)); });
  router.post("/api/system/app-updates/check",
              [c, limits](Request&) { return Response::json(check_app_update_channel(*c, limits)); });
  router.post("/api/system/app-updates/install",
              [c, limits](Request&) { return Response::json(install_app_update(*c, limits)); });
}

}  // namespace studio
