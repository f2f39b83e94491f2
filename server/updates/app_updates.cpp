/*
 * Finds, downloads and installs new versions of the application and keeps the outcome in
 * state.json in the runtime folder. A check fetches the manifest and its signature, verifies them
 * and stores the signed bytes; an installation does not fetch them again but verifies the stored
 * bytes once more, so a check has to have offered a version first. The package then goes through a
 * size and digest check before extract_and_apply_update_package gets it. InstallLock guards the
 * writing of the state and of the highest installed version, while app_update_view reads without
 * it. An installation that was cut short is recovered before a new one begins.
 */
#include "updates/app_updates.h"

#include "clients/curl_support.h"
#include "core/api_error.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "http/router.h"
#include "updates/manifest_signature.h"
#include "updates/update_package.h"
#include "updates/update_rules.h"

#include <fcntl.h>
#include <sys/file.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <ctime>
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
constexpr std::string_view REFUSED_PREFIX = "Update abgelehnt: ";
constexpr std::string_view NO_KEY_TEXT =
    "Diese Ausgabe enthält keinen gültigen Prüfschlüssel für den Updatekanal; Anwendungsupdates sind abgeschaltet.";
constexpr std::string_view UNSIGNED_TEXT = "Das Update-Manifest ist nicht signiert.";
constexpr std::string_view BAD_SIGNATURE_TEXT = "Die Signatur des Update-Manifests ist ungültig.";

// A manifest that arrived but must not be trusted: no valid signature under the built-in key, an
// expired one, or a version below the highest one installed. Its text stands alone in the state's
// detail ("Update abgelehnt: ..."), not as an unreachable server.
struct UntrustedManifest : ApiError {
  // It carries the same 502 as a failed transfer, so only the type tells the two apart. Handlers
  // have to catch it before ApiError, its base.
  explicit UntrustedManifest(std::string detail) : ApiError(502, std::move(detail)) {}
};

// One installation at a time, and no state written by a check while an installation runs: a mutex
// for the threads of this process and a lock on a file for other processes (a second server, the
// recovery at start). The file lock ends with the process, however it ends.
class InstallLock {
 public:
  // The lock is tried, not waited for, so a second caller learns at once that it is busy. A thread
  // that already holds it must not build another one, since trying a std::mutex twice from one
  // thread is undefined; that is why recover_locked() expects its caller to hold the lock.
  explicit InstallLock(const Config& config) : thread_lock_(mutex(), std::try_to_lock) {
    if (!thread_lock_.owns_lock()) return;
    std::error_code error;
    fs::create_directories(config.app_update_runtime_dir, error);
    // The file is only something to lock and stays after the release. O_CLOEXEC keeps a started
    // program from inheriting the descriptor, which would hold the lock for as long as that
    // program runs.
    fd_ = ::open((config.app_update_runtime_dir / "install.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~InstallLock() {
    // Closing the descriptor drops the file lock. The mutex is released after that, when the
    // member is destroyed, so the next thread that gets the mutex does not find this one's file
    // lock in its way.
    if (fd_ >= 0) ::close(fd_);
  }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

  // The file is opened only once the mutex is owned, so a valid descriptor stands for both locks.
  bool held() const { return fd_ >= 0; }

 private:
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  std::unique_lock<std::mutex> thread_lock_;
  int fd_ = -1;
};

fs::path state_file(const Config& config) { return config.app_update_runtime_dir / "state.json"; }

// The highest version this studio has installed, kept in the runtime folder, which no package may
// carry: the floor below which no manifest is accepted, even when the tree was rolled back.
fs::path highest_version_file(const Config& config) {
  return config.app_update_runtime_dir / "highest-installed-version";
}

OrderedJson read_state(const Config& config) {
  std::ifstream in(state_file(config), std::ios::binary);
  if (!in) return OrderedJson::object();
  OrderedJson state = OrderedJson::parse(in, nullptr, false);
  // A missing, damaged or non-object file all read as an empty object, so callers have to look up
  // each key and expect it to be absent.
  return state.is_object() ? state : OrderedJson::object();
}

void write_state(const Config& config, const OrderedJson& state) {
  fs::create_directories(config.app_update_runtime_dir);
  // The callers hold the installation lock. Readers take none, so they rely on the file being
  // replaced as a whole.
  write_file_atomically(state_file(config), state.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

std::string installed_version(const Config& config) {
  std::ifstream in(config.root / "VERSION.txt", std::ios::binary);
  // The file is read anew on each call, so a version changed on disk shows without a restart. The
  // configured version is used only when the file cannot be opened.
  if (!in) return config.app_version;
  std::ostringstream text;
  text << in.rdbuf();
  return trim(text.str());
}

std::optional<std::array<std::int64_t, 3>> highest_installed(const Config& config) {
  std::ifstream in(highest_version_file(config), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Without readable version parts the result is nullopt, which both callers treat as having no
  // floor.
  return version_parts(text.str());
}

// Raises the floor to `version` when that is higher.
void record_installed(const Config& config, const std::string& version) {
  const auto parts = version_parts(version);
  const auto floor = highest_installed(config);
  // The floor only rises: with 1.4.0 recorded, 1.3.9 and 1.4.0 both return here and 1.4.1 is
  // written. A version without readable parts is not recorded.
  if (!parts || (floor && compare_versions(*parts, *floor) <= 0)) return;
  // A failure is only logged, because the version is already in place by now and the caller's own
  // work should not fail over the record.
  try {
    fs::create_directories(config.app_update_runtime_dir);
    write_file_atomically(highest_version_file(config), trim(version) + "\n");
  } catch (const std::exception& error) {
    log_warning(std::string("Höchste installierte Version nicht gespeichert: ") + error.what());
  }
}

std::string version_text(const std::array<std::int64_t, 3>& parts) {
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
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
  // libcurl keeps the last value set for an option, so this has to run after curl_base_options for
  // these limits to hold. The second line applies the same limit to redirects.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
}

[[noreturn]] void manifest_failure(const std::string& reason) {
  // The reason is cut to 500 code points, so a long error text cannot swell the answer.
  throw bad_gateway("Update-Manifest konnte nicht geladen werden: " + cut_code_points(reason, 500));
}

// One small document of the channel: the manifest or its signature.
struct ChannelAnswer {
  long status = 0;
  std::string body;
};

ChannelAnswer fetch_channel_file(const std::string& url, const HttpsAddress& manifest, const AppUpdateLimits& limits,
                                 std::size_t max_bytes, const std::string& too_large_text) {
  // The HTTP status is returned, not judged, because a 404 means something different for the
  // signature than for the manifest.
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) manifest_failure("libcurl nicht verfügbar");
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_base_options(curl.get(), url, limits.manifest_connect, error_buffer);
  https_only(curl.get());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limits.manifest_total.count()));
  // libcurl does not copy the header list, so it has to live until the transfer is over.
  CurlPtr<curl_slist> headers(curl_slist_append(nullptr, "Accept: application/json"));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  LimitedBody body(max_bytes);
  collect_answer(curl.get(), body);
  const CURLcode code = curl_easy_perform(curl.get());
  // A write error here is taken to mean that the body went past max_bytes, so the caller's own
  // text for that case is used.
  if (code == CURLE_WRITE_ERROR) manifest_failure(too_large_text);
  if (code != CURLE_OK) {
    // The exact error goes to the log, while the caller gets the general text and the host.
    log_warning("Update-Manifest nicht geladen: " + transfer_error(code, error_buffer));
    manifest_failure(transfer_failure_text(code) + " (" + manifest.host + ")");
  }
  return {response_status(curl.get()), std::move(body.text)};
}

// The signature's address: the manifest's path with ".sig" appended, the query kept.
std::string signature_url(const HttpsAddress& manifest) {
  // "/manifest.json?channel=a" becomes "/manifest.json.sig?channel=a"; appending to the whole
  // address would change the query instead of the path.
  const std::size_t end = manifest.url.find('?');
  return end == std::string::npos ? manifest.url + ".sig" : manifest.url.substr(0, end) + ".sig" + manifest.url.substr(end);
}

// A manifest as fetched: the validated form and the signed bytes with their signature, which an
// installation checks again rather than trusting the state document.
struct FetchedManifest {
  OrderedJson manifest;
  std::string body;
  std::string signature;
};

// Verifies `body` under the built-in key and validates it; throws UntrustedManifest or ApiError.
OrderedJson trusted_manifest(const Config& config, const HttpsAddress& manifest, const std::string& body,
                             const std::string& signature) {
  // The signature covers the raw bytes, so it is checked before parsing. Parsing and writing the
  // document out again could change spacing or key order, and the signature would no longer match.
  if (!verify_manifest_signature(body, signature, config.app_update_public_key)) {
    throw UntrustedManifest(std::string(BAD_SIGNATURE_TEXT));
  }
  const Json document = Json::parse(body, nullptr, false);
  if (document.is_discarded()) manifest_failure("Die Antwort ist kein gültiges JSON.");
  // Validation uses the installed version and the time of this call, so a manifest accepted by a
  // check can be refused as expired when it is installed later. The expiry is recognized by the
  // start of its message, so that wording has to stay the same in validate_update_manifest and
  // here.
  try {
    return validate_update_manifest(document, manifest, installed_version(config), std::time(nullptr));
  } catch (const ApiError& error) {
    // Only the expiry needs the signature to matter; the other rules are the channel's format.
    if (error.detail().rfind("Das Update-Manifest ist abgelaufen", 0) == 0) throw UntrustedManifest(error.detail());
    throw;
  }
}

FetchedManifest fetch_update_manifest(const Config& config, const AppUpdateLimits& limits) {
  const HttpsAddress manifest = validate_external_https_url(config.app_update_manifest_url);
  ChannelAnswer body = fetch_channel_file(manifest.url, manifest, limits, UPDATE_MANIFEST_MAX_BYTES,
                                          "Die Update-Manifestdatei ist größer als 64 KB.");
  // The status is checked before the signature is requested, so an error page is not reported as a
  // bad signature.
  if (body.status < 200 || body.status > 299) manifest_failure("HTTP-Status " + std::to_string(body.status));
  ChannelAnswer signature = fetch_channel_file(signature_url(manifest), manifest, limits, UPDATE_SIGNATURE_MAX_BYTES,
                                               std::string(BAD_SIGNATURE_TEXT));
  // A missing signature file means that the manifest is unsigned, which is a refusal. Another bad
  // status says nothing about the manifest and counts as a failed load.
  if (signature.status == 404 || signature.status == 410) throw UntrustedManifest(std::string(UNSIGNED_TEXT));
  if (signature.status < 200 || signature.status > 299) {
    manifest_failure("Signatur: HTTP-Status " + std::to_string(signature.status));
  }
  OrderedJson validated = trusted_manifest(config, manifest, body.body, signature.body);
  // The bytes are moved out only now, since trusted_manifest still had to read them.
  return {std::move(validated), std::move(body.body), std::move(signature.body)};
}

// The package transfer into a file: SHA-256 on the way, and no byte kept past the declared size.
struct Download {
  int fd = -1;
  EVP_MD_CTX* digest = nullptr;
  std::int64_t expected = 0;
  // This also counts a chunk that was refused, so it can exceed what was written to the file.
  std::int64_t received = 0;
  // Tells a failed write from a transfer stopped for its size, as libcurl reports both as
  // CURLE_WRITE_ERROR.
  int write_errno = 0;
};

size_t write_package(char* data, size_t size, size_t count, void* target) {
  auto& download = *static_cast<Download*>(target);
  const size_t bytes = size * count;
  download.received += static_cast<std::int64_t>(bytes);
  // The whole chunk is refused before anything of it is hashed or written. With 1000 bytes
  // expected and 900 received, a chunk of 200 raises the count to 1100 and returns 0, which makes
  // libcurl stop because the result differs from the chunk's size.
  if (download.received > std::min(download.expected, UPDATE_PACKAGE_MAX_BYTES)) return 0;
  EVP_DigestUpdate(download.digest, data, bytes);
  for (size_t done = 0; done < bytes;) {
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped.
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
    // The high half of the byte comes first, so 0xAF gives "af". The digits are lowercase, which
    // matters because download_package compares the text exactly.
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
  // O_TRUNC drops what an earlier attempt may have left under this name. When the transfer fails,
  // the partial file stays here and install_app_update removes it.
  download.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (download.fd < 0) throw UpdateFailure("Download-Datei konnte nicht angelegt werden: " + system_error_text(errno) + ".");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  download.digest = digest.get();
  EVP_DigestInit_ex(download.digest, EVP_sha256(), nullptr);

  CurlPtr<CURL> curl(curl_easy_init());
  // The descriptor is a plain number without an owner, so this exit has to close it itself.
  if (!curl) {
    ::close(download.fd);
    throw UpdateFailure("Download fehlgeschlagen: libcurl nicht verfügbar");
  }
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_base_options(curl.get(), manifest.at("package_url").get<std::string>(), limits.package_connect, error_buffer);
  https_only(curl.get());
  // Together with the next option this ends a transfer that stays below one byte per second for
  // the whole stall time, long before the overall deadline of a large package.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.package_stall.count()));
  // The deadline is the floor plus the size divided by the slowest accepted rate, rounded up. With
  // a floor of 60 seconds, 1,000,000 bytes and 300,000 bytes per second, that is 60 + 1,299,999 /
  // 300,000 = 64 seconds.
  const auto deadline = std::chrono::seconds(
      limits.package_deadline_floor.count() +
      (expected + limits.package_min_bytes_per_second - 1) / std::max<std::int64_t>(limits.package_min_bytes_per_second, 1));
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(deadline).count()));
  curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 1024L * 1024L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_package);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &download);
  const auto started = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(curl.get());
  // libcurl's own clock may end the transfer a moment before ours reaches the deadline.
  const bool past_deadline = std::chrono::steady_clock::now() - started + std::chrono::milliseconds(250) >= deadline;
  // The result is kept and judged only after the transfer errors, which name the cause more
  // exactly.
  const bool synced = ::fsync(download.fd) == 0;
  ::close(download.fd);
  const long status = response_status(curl.get());
  // The status comes first, since the body of an error answer would otherwise show up as a wrong
  // package size. A status of 0 means that no answer arrived, and the checks below explain why.
  if (status != 0 && (status < 200 || status > 299)) {
    throw UpdateFailure("Download fehlgeschlagen: HTTP-Status " + std::to_string(status));
  }
  if (code == CURLE_WRITE_ERROR && download.write_errno != 0) {
    throw UpdateFailure("Download-Datei konnte nicht geschrieben werden: " +
                        (is_disk_full(download.write_errno) ? std::string(DISK_FULL_TEXT)
                                                            : system_error_text(download.write_errno) + "."));
  }
  if (download.received > UPDATE_PACKAGE_MAX_BYTES) throw UpdateFailure("Das Updatepaket überschreitet 350 MB.");
  // libcurl gives the same code for a stalled transfer and for one that ran out of time, so the
  // clock decides which message fits. A stall falls through to the general failure below.
  if (code == CURLE_OPERATION_TIMEDOUT && past_deadline) {
    throw UpdateFailure("Download fehlgeschlagen: Das Updatepaket wurde nicht innerhalb von " +
                        std::to_string(deadline.count()) + " Sekunden vollständig geladen.");
  }
  // A write error without an errno is the stop made by write_package itself, so it passes here and
  // is reported as a wrong size further down.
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
  // CRYPTO_memcmp takes a single length for both sides, so the sizes have to be equal before it
  // may read them.
  if (actual.size() != wanted.size() || CRYPTO_memcmp(actual.data(), wanted.data(), actual.size()) != 0) {
    throw UpdateFailure("SHA-256-Prüfung fehlgeschlagen. Das Update wurde nicht installiert.");
  }
}

// The stored manifest, verified and validated again from the signed bytes the check kept: the
// state document is a file on disk, and a changed one must not steer the version, the address or
// the digest of what is installed. Throws ApiError 409 with the reason when it no longer holds.
OrderedJson stored_manifest(const Config& config, const OrderedJson& state) {
  const auto body = state.find("signed_manifest");
  const auto signature = state.find("manifest_signature");
  const auto manifest = configured_address(config);
  const auto stored = state.find("manifest");
  // The stored manifest object only has to exist: it shows that the last check offered a version,
  // since a check without an offer stores null. Its contents are not used, because the result is
  // built from the signed bytes.
  if (stored == state.end() || !stored->is_object() || body == state.end() || !body->is_string() ||
      signature == state.end() || !signature->is_string() || !manifest) {
    throw conflict(std::string(NOT_CHECKED_TEXT));
  }
  OrderedJson validated;
  try {
    // The key, the configured address and the clock of this moment apply, so a change to one of
    // them since the check can end in a refusal.
    validated = trusted_manifest(config, *manifest, body->get<std::string>(), signature->get<std::string>());
  } catch (const ApiError& error) {
    throw conflict(std::string(REFUSED_PREFIX) + error.detail() + " " + std::string(NOT_CHECKED_TEXT));
  }
  const std::string installed = installed_version(config);
  // The comparison with the installed version is made again, so a version that has been installed
  // since the check is not installed a second time.
  if (!validated["update_available"].get<bool>()) {
    throw conflict("Du verwendest bereits die aktuelle Version " + installed + ".");
  }
  return validated;
}

// Why a newer manifest must not be installed: its version lies below the highest one installed.
std::optional<std::string> below_floor(const Config& config, const OrderedJson& manifest) {
  const auto floor = highest_installed(config);
  const auto offered = version_parts(manifest["version"].get<std::string>());
  // A version equal to the floor passes. With 1.5.0 recorded and the tree rolled back to 1.4.0, an
  // offer of 1.5.0 may be installed again, while 1.4.9 is newer than the tree but refused. A
  // missing floor raises no objection.
  if (!floor || !offered || compare_versions(*offered, *floor) >= 0) return std::nullopt;
  return "Version " + manifest["version"].get<std::string>() + " ist älter als die bereits installierte Version " +
         version_text(*floor) + ".";
}

}  // namespace

OrderedJson app_update_view(const Config& config) {
  const OrderedJson state = read_state(config);
  // Absent keys become null, so the view has the same fields whatever the state file holds.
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
  // A stored manifest without this field counts as an available update; only an explicit false
  // turns it off.
  view["update_available"] = has_manifest && manifest.value("update_available", OrderedJson(true)) != OrderedJson(false);
  view["pending_version"] = value_or_null("pending_version");
  // Comparing with a JSON true makes a missing value or one of another type come out as false
  // instead of throwing.
  view["restart_required"] = value_or_null("restart_required") == OrderedJson(true);
  view["release_notes"] = has_manifest && manifest.contains("release_notes") && manifest["release_notes"].is_string()
                              ? manifest["release_notes"]
                              : OrderedJson("");
  const OrderedJson detail = value_or_null("detail");
  view["detail"] = detail.is_string() ? detail : OrderedJson(PENDING_TEXT);
  return view;
}

OrderedJson check_app_update_channel(const Config& config, const AppUpdateLimits& limits) {
  // Refusals and failed transfers are turned into the detail text, so the caller gets a normal
  // view and reads there what went wrong. The lock is taken only after the network work, so a slow
  // server does not hold up an installation.
  OrderedJson state;
  state["checked_at"] = now_iso();
  const std::string installed = installed_version(config);
  if (!is_update_public_key(config.app_update_public_key)) {
    // Without a key nothing could be trusted, so nothing is fetched.
    state["manifest"] = nullptr;
    state["detail"] = NO_KEY_TEXT;
  } else {
    try {
      const FetchedManifest fetched = fetch_update_manifest(config, limits);
      const std::string version = fetched.manifest["version"].get<std::string>();
      if (!fetched.manifest["update_available"].get<bool>()) {
        // A null manifest makes a later installation stop in stored_manifest.
        state["manifest"] = nullptr;
        state["checked_version"] = version;
        state["detail"] = "Du verwendest bereits die aktuelle Version " + installed + ".";
      } else if (const auto refusal = below_floor(config, fetched.manifest)) {
        state["manifest"] = nullptr;
        state["detail"] = std::string(REFUSED_PREFIX) + *refusal;
      } else {
        // The three entries belong together: an installation is refused when one of them is
        // missing.
        state["manifest"] = fetched.manifest;
        state["signed_manifest"] = fetched.body;
        state["manifest_signature"] = fetched.signature;
        state["detail"] = "Version " + version + " ist verfügbar.";
      }
    } catch (const UntrustedManifest& error) {
      // This handler stands before the one for ApiError; the other way round, a refused manifest
      // would be reported as an unreachable server.
      state["manifest"] = nullptr;
      state["detail"] = std::string(REFUSED_PREFIX) + cut_code_points(error.detail(), 320);
    } catch (const ApiError& error) {
      state["manifest"] = nullptr;
      state["detail"] = "Update-Server derzeit nicht erreichbar: " + cut_code_points(error.detail(), 320);
    }
  }
  // An installation in progress writes its own outcome; a check meanwhile must not replace it.
  const InstallLock lock(config);
  if (lock.held()) {
    // The version found in the tree raises the floor too, so one that was not installed through
    // this channel also counts from the next check on.
    record_installed(config, installed);
    write_state(config, state);
  }
  // When the lock was busy, the result of this check is dropped and the view shows what is stored.
  return app_update_view(config);
}

namespace {

// Finishes or undoes an installation that a crash interrupted, and records what became of it.
// Throws UpdateFailure. The caller holds the installation lock.
void recover_locked(const Config& config) {
  const auto recovered = recover_interrupted_update({config.root, config.app_update_runtime_dir});
  if (!recovered) return;
  // The stored state is changed key by key, so the manifest and signature of the last check stay
  // usable after a recovery.
  OrderedJson state = read_state(config);
  if (recovered->outcome == RecoveredUpdate::Outcome::finished) {
    log_info("Unterbrochenes Anwendungsupdate " + recovered->version + " wurde abgeschlossen.");
    record_installed(config, recovered->version);
    state["pending_version"] = recovered->version;
    state["restart_required"] = true;
    state["detail"] = recovered->message;
  } else {
    log_info("Unterbrochenes Anwendungsupdate " + recovered->version + " wurde rückgängig gemacht.");
    std::error_code error;
    // The name has to match the one install_app_update gives its download, or the package would be
    // left behind.
    fs::remove(config.app_update_runtime_dir / ("download-" + recovered->version + ".zip"), error);
    state["detail"] = "Die unterbrochene Installation von ZivurErored " + recovered->version +
                      " wurde rückgängig gemacht.";
  }
  write_state(config, state);
}

}  // namespace

void recover_interrupted_app_update(const Config& config) {
  // No installation ever began here: nothing to recover, and nothing is created.
  std::error_code missing;
  // This has to come before the lock, which would create the folder.
  if (!fs::is_directory(config.app_update_runtime_dir, missing)) return;
  try {
    const InstallLock lock(config);
    // Another process installs right now, and finishes its own work.
    if (!lock.held()) return;
    recover_locked(config);
  } catch (const std::exception& error) {
    // A failure is only logged here and does not reach the caller. install_app_update tries the
    // recovery again and refuses to go on when that fails.
    log_warning(std::string("Unterbrochenes Anwendungsupdate konnte nicht abgeschlossen werden: ") + error.what());
  }
}

OrderedJson install_app_update(const Config& config, const AppUpdateLimits& limits) {
  // The lock is held until the function returns, download included, so a second request gets its
  // conflict at once.
  const InstallLock lock(config);
  if (!lock.held()) throw conflict(std::string(BUSY_TEXT));
  try {
    // Recovery comes before the state and the installed version are read, since it can change what
    // is stored. If it fails, nothing new is laid over a tree that may be half updated.
    recover_locked(config);
  } catch (const std::exception& failure) {
    throw bad_gateway("Anwendungsupdate wurde nicht installiert: " + cut_code_points(failure.what(), 900));
  }
  const OrderedJson state = read_state(config);
  if (!is_update_public_key(config.app_update_public_key)) throw conflict(std::string(NO_KEY_TEXT));
  const OrderedJson manifest = stored_manifest(config, state);
  // The floor is checked again because it may have risen since the check stored its offer.
  if (const auto refusal = below_floor(config, manifest)) throw conflict(std::string(REFUSED_PREFIX) + *refusal);
  const std::string version = manifest["version"].get<std::string>();

  std::error_code error;
  fs::create_directories(config.app_update_runtime_dir, error);
  const fs::path download = config.app_update_runtime_dir / ("download-" + version + ".zip");
  AppliedUpdate applied;
  try {
    download_package(manifest, download, limits);
    applied = extract_and_apply_update_package(download, version, installed_version(config),
                                               {config.root, config.app_update_runtime_dir});
  } catch (const std::exception& failure) {
    // The download is removed on a failed transfer as well as on a failed installation, so the
    // next attempt starts from nothing. An error while removing it is ignored, so the real reason
    // is the one reported.
    fs::remove(download, error);
    // An UpdateFailure already carries a text meant for the user; other exceptions get a prefix
    // that says where they come from.
    const std::string reason = dynamic_cast<const UpdateFailure*>(&failure) != nullptr
                                   ? failure.what()
                                   : std::string("Dateisystemfehler: ") + failure.what();
    log_info("Anwendungsupdate " + version + " wurde nicht installiert: " + reason);
    throw bad_gateway("Anwendungsupdate wurde nicht installiert: " + cut_code_points(reason, 900));
  }
  // The floor is raised as soon as the files are in place and before the state is written, so it
  // holds even when that write throws.
  record_installed(config, version);

  // The copy keeps the signed manifest and its signature from the check and replaces only what the
  // installation changed.
  OrderedJson next = state;
  next.erase("checked_version");
  next["manifest"] = manifest;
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
  // The handlers keep a pointer to the configuration, so it has to outlive the router. The limits
  // are copied into the handlers that need them.
  const Config* c = &config;
  router.get("/api/system/app-updates", [c](Request&) { return Response::json(app_update_view(*c)); });
  router.post("/api/system/app-updates/check",
              [c, limits](Request&) { return Response::json(check_app_update_channel(*c, limits)); });
  router.post("/api/system/app-updates/install",
              [c, limits](Request&) { return Response::json(install_app_update(*c, limits)); });
}

}  // namespace studio
