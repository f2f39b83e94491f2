// The only translation unit of the launcher that includes httplib.
#include "launcher-src/startpage.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "launcher-src/format.h"
#include "launcher-src/log.h"

namespace launcher {

extern const std::string_view embeddedStartPageHtml;  // generated from startpage.html

namespace {

// The library's own names of its errors are bare English words ("Connection"); the start page
// shows what they mean.
std::string clientErrorText(httplib::Error error) {
  if (error == httplib::Error::Connection) return "keine Verbindung (der Webserver nimmt noch keine Verbindungen an)";
  if (error == httplib::Error::ConnectionTimeout) return "Zeitlimit für den Verbindungsaufbau überschritten";
  if (error == httplib::Error::Read) return "die Antwort brach ab";
  if (error == httplib::Error::Write) return "die Anfrage konnte nicht gesendet werden";
  if (error == httplib::Error::Canceled) return "die Anfrage wurde abgebrochen";
  return "HTTP-Client-Fehler " + httplib::to_string(error);
}

using std::chrono::milliseconds;

constexpr std::string_view noStore = "no-store, no-cache, must-revalidate";
constexpr std::string_view productStudioUrl = "http://127.0.0.1:8787/";
constexpr milliseconds shutdownGrace{2000};

// Ends one request of an httplib client when its overall time limit passes or when the server that
// asked for it stops. httplib itself only limits single reads and writes.
class RequestWatch {
 public:
  RequestWatch(httplib::Client& client, milliseconds limit)
      : thread_([this, &client, limit] {
          std::unique_lock lock(mutex_);
          if (changed_.wait_for(lock, limit, [this] { return finished_ || cancelled_; }) && finished_) return;
          expired_ = !cancelled_;
          client.stop();
        }) {}
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;
  ~RequestWatch() { finish(); }

  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }
  // Called once the request returned; afterwards expired() and cancelled() tell why it failed.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  bool cancelled_ = false;
  bool expired_ = false;
  std::thread thread_;
};

// The running queries of a server, so that its stop can end them.
struct QueryRegistry {
  std::mutex mutex;
  bool stopping = false;
  std::set<RequestWatch*> running;
};

StartupReadiness queryReadiness(const StartupReadinessClient& settings, QueryRegistry* registry) {
  StartupReadiness record;
  const std::string url = settings.studio.pageUrl() + "api/startup-ready";
  httplib::Client client(settings.studio.host, settings.studio.port);
  // The watch below holds the overall limit; httplib's own limits per read and write only back it up.
  const milliseconds backup = settings.limit + milliseconds(1000);
  client.set_connection_timeout(backup);
  client.set_read_timeout(backup);
  client.set_write_timeout(backup);
  client.set_keep_alive(false);

  httplib::Result answer{nullptr, httplib::Error::Canceled};
  RequestWatch watch(client, settings.limit);
  bool skipped = false;
  if (registry != nullptr) {
    std::lock_guard lock(registry->mutex);
    if (registry->stopping) skipped = true;
    else registry->running.insert(&watch);
  }
  if (!skipped) answer = client.Get("/api/startup-ready");
  if (registry != nullptr) {
    std::lock_guard lock(registry->mutex);
    registry->running.erase(&watch);
  }
  watch.finish();

  if (!answer) {
    std::string reason;
    if (watch.expired()) reason = format("Zeitlimit von %s überschritten", durationText(settings.limit));
    else if (skipped || watch.cancelled()) reason = "der Startseiten-Server wird beendet";
    else reason = clientErrorText(answer.error());
    record.detail = format("Der ZivurErored-Webserver antwortet noch nicht: GET %s: %s", url, reason);
    return record;
  }
  if (answer->status != 200) {
    record.detail = format("Der Bereitschafts-Endpunkt antwortet mit HTTP %d.", answer->status);
    return record;
  }
  if (std::string problem = decodeStartupReadiness(answer->body, record); !problem.empty()) {
    record.stage = "server";
    record.detail = "Die Bereitschaftsantwort ist noch nicht lesbar: " + problem;
  }
  return record;
}

std::string_view logoBytes(Platform& platform) {
  for (const PayloadEntry& entry : platform.payload()) {
    if (!entry.isDirectory && entry.path == startPageLogoPayloadPath) return entry.bytes;
  }
  return {};
}

}  // namespace

std::string StudioAddress::pageUrl() const { return "http://" + host + ":" + std::to_string(port) + "/"; }

StartupReadiness queryStartupReadiness(const StartupReadinessClient& client) { return queryReadiness(client, nullptr); }

std::string_view startPageHtml() { return embeddedStartPageHtml; }

struct StartupWaitServer::State {
  LauncherContext* context = nullptr;
  StartupReadinessClient studio;
  std::string page;
  std::string logo;
  std::string address;
  httplib::Server server;
  QueryRegistry queries;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable served;
  bool serving = true;
  bool stopped = false;
};

StartupWaitServer::StartupWaitServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
StartupWaitServer::StartupWaitServer(StartupWaitServer&&) noexcept = default;
StartupWaitServer& StartupWaitServer::operator=(StartupWaitServer&& other) noexcept {
  if (this != &other) {
    stopStartupServer();
    state_ = std::move(other.state_);
  }
  return *this;
}
StartupWaitServer::~StartupWaitServer() { stopStartupServer(); }

const std::string& StartupWaitServer::address() const { return state_->address; }

void StartupWaitServer::stopStartupServer() {
  if (!state_) return;
  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.stopped) return;
    state.stopped = true;
  }
  {
    std::lock_guard lock(state.queries.mutex);
    state.queries.stopping = true;
    for (RequestWatch* watch : state.queries.running) watch->cancel();
  }
  state.server.stop();
  bool done = false;
  {
    std::unique_lock lock(state.mutex);
    done = state.served.wait_for(lock, shutdownGrace, [&] { return !state.serving; });
  }
  // A request that still runs keeps the serving thread (and with it the state) alive; the
  // launcher does not wait for it any longer.
  if (done) state.thread.join();
  else state.thread.detach();
}

Result<StartupWaitServer> startStartupWaitServer(LauncherContext& context, StudioAddress studio) {
  auto state = std::make_shared<StartupWaitServer::State>();
  state->context = &context;
  state->studio.studio = std::move(studio);
  state->page = std::string(startPageHtml());
  if (const auto target = state->page.find(productStudioUrl);
      target != std::string::npos && state->studio.studio.pageUrl() != productStudioUrl) {
    state->page.replace(target, productStudioUrl.size(), state->studio.studio.pageUrl());
  }
  state->logo = std::string(logoBytes(context.platform));

  httplib::Server& server = state->server;
  // Requests may take the headers at most 3 s to arrive; an idle kept-alive connection is closed
  // after 2 s, so that a stop never waits for a browser's open connection.
  server.set_read_timeout(std::chrono::seconds(3));
  server.set_keep_alive_timeout(2);
  StartupWaitServer::State* raw = state.get();
  auto answer = [raw](const httplib::Request& request, httplib::Response& response) {
    response.status = 200;
    response.set_header("X-Content-Type-Options", "nosniff");
    if (request.path == "/logo.webp") {
      response.set_header("Cache-Control", "public, max-age=3600");
      response.set_content(raw->logo, "image/webp");
    } else if (request.path == "/status") {
      response.set_header("Cache-Control", std::string(noStore));
      response.set_content(encodeStartupReadiness(queryReadiness(raw->studio, &raw->queries)),
                           "application/json; charset=utf-8");
    } else {
      response.set_header("Cache-Control", std::string(noStore));
      response.set_content(raw->page, "text/html; charset=utf-8");
    }
  };
  // Every method on every path. The usual methods go through httplib's routing, which reads a
  // request body first; any other method is answered before routing.
  const std::string everyPath = ".*";
  server.Get(everyPath, answer);
  server.Post(everyPath, answer);
  server.Put(everyPath, answer);
  server.Patch(everyPath, answer);
  server.Delete(everyPath, answer);
  server.Options(everyPath, answer);
  server.set_pre_routing_handler([answer](const httplib::Request& request, httplib::Response& response) {
    static const std::set<std::string> routed = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    if (routed.count(request.method) != 0) return httplib::Server::HandlerResponse::Unhandled;
    answer(request, response);
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    response.status = 500;
    response.set_content("", "text/plain");
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) {
    return errorf("lokale Startseite konnte nicht geoeffnet werden: %w",
                  Error("listen tcp 127.0.0.1:0: Port konnte nicht gebunden werden"));
  }
  state->address = "http://127.0.0.1:" + std::to_string(port) + "/";

  state->thread = std::thread([state] {
    const bool normalEnd = state->server.listen_after_bind();
    std::lock_guard lock(state->mutex);
    if (!normalEnd && !state->stopped) {
      writeLog(*state->context, "Lokaler Startseiten-Server: %v", Error("der Server hat das Annehmen beendet"));
    }
    state->serving = false;
    state->served.notify_all();
  });
  // httplib ignores a stop that comes before its accept loop runs.
  while (!state->server.is_running()) {
    std::unique_lock lock(state->mutex);
    if (!state->serving) break;
    lock.unlock();
    std::this_thread::sleep_for(milliseconds(1));
  }
  return StartupWaitServer(std::move(state));
}

}  // namespace launcher
