/*
 * Probes a loopback port with a bare TCP connect and health addresses with libcurl, and turns the
 * result into an AppState. The HTTP functions share one transfer routine that reports failure in
 * its result, and they accept an answer only when the transfer finished and the status is 2xx. The
 * app inspection first asks for the port, then for the health document, and leaves the judgement
 * to a function without any I/O, which can be tested with plain JSON values.
 */
#include "probes.h"

#include "settings.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <memory>

namespace supervisor {
namespace {

using Json = nlohmann::json;

constexpr std::size_t MAX_ANSWER_BYTES = 4u * 1024u * 1024u;

struct Answer {
  bool transferred = false;
  long status = 0;
  std::string body;
};

// Returning fewer bytes than offered makes libcurl abort the transfer with a write error, so a
// body beyond the cap counts as no answer, not as a shortened one.
size_t collect(char* data, size_t size, size_t count, void* target) {
  auto& body = *static_cast<std::string*>(target);
  const size_t bytes = size * count;
  if (body.size() + bytes > MAX_ANSWER_BYTES) return 0;
  body.append(data, bytes);
  return bytes;
}

// The transfer runs on a multi handle so that the wait for the socket can also watch `wake_fd`.
Answer get(const std::string& url, std::chrono::milliseconds limit, int wake_fd) {
  Answer answer;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!curl || !multi) return answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // A redirect keeps its 3xx status and so fails the 2xx checks of both callers.
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  if (curl_multi_add_handle(multi.get(), curl.get()) != CURLM_OK) return answer;

  int running = 1;
  while (curl_multi_perform(multi.get(), &running) == CURLM_OK && running > 0) {
    curl_waitfd wake{wake_fd, CURL_WAIT_POLLIN, 0};
    // Without a descriptor the count of 0 leaves wake unused. The 1000 ms only bound a single
    // wait; CURLOPT_TIMEOUT_MS limits the whole transfer. Leaving the loop on a wake-up means the
    // transfer has not completed, so transferred stays false.
    if (curl_multi_poll(multi.get(), &wake, wake_fd >= 0 ? 1 : 0, 1000, nullptr) != CURLM_OK) break;
    if (wake.revents != 0) break;
  }
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) answer.transferred = message->data.result == CURLE_OK;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  curl_multi_remove_handle(multi.get(), curl.get());
  return answer;
}

std::string text_field(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return "unbekannt";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

}  // namespace

bool port_is_open(int port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!open && errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) == 1) {
      // A refused connection also ends the wait with 1, so SO_ERROR has to tell success from
      // failure. A timeout or an interrupted poll returns something else and counts as closed.
      int error = 0;
      socklen_t length = sizeof error;
      open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(fd);
  return open;
}

bool http_ok(const std::string& url, int wake_fd) {
  const Answer answer = get(url, std::chrono::seconds(3), wake_fd);
  return answer.transferred && answer.status >= 200 && answer.status <= 299;
}

std::optional<Json> read_json(const std::string& url, std::chrono::milliseconds limit, int wake_fd) {
  const Answer answer = get(url, limit, wake_fd);
  if (!answer.transferred || answer.status < 200 || answer.status > 299) return std::nullopt;
  Json parsed = Json::parse(answer.body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

AppInspection classify_health(const std::optional<Json>& health, const std::string& app_version,
                              const std::string& build_id) {
  if (!health || !health->is_object()) return {AppState::starting, "unbekannt", "unbekannt"};
  const auto status = health->find("status");
  if (status == health->end() || !status->is_string() || status->get<std::string>() != "ok") {
    return {AppState::starting, "unbekannt", "unbekannt"};
  }
  AppInspection inspection{AppState::current, text_field(*health, "version"), text_field(*health, "build_id")};
  const auto version = health->find("version");
  const auto build = health->find("build_id");
  // Only strings can match. A numeric version 2 would be shown as 2 by text_field yet still make
  // the service outdated, as does a missing field.
  const bool version_matches = version != health->end() && version->is_string() && *version == app_version;
  const bool build_matches = build != health->end() && build->is_string() && *build == build_id;
  if (!version_matches || !build_matches) inspection.state = AppState::outdated;
  return inspection;
}

AppInspection inspect_app_service(const std::string& app_version, const std::string& build_id) {
  // This test separates free from starting: the classification alone reports starting for any
  // missing answer, including that of a port nobody listens on.
  if (!port_is_open(APP_PORT)) return {AppState::free, "unbekannt", "unbekannt"};
  return classify_health(read_json(APP_HEALTH), app_version, build_id);
}

}  // namespace supervisor
