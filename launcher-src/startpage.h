#pragma once
// The start page: a small HTTP server of the launcher on 127.0.0.1 that the app window opens
// first. The page polls /status, which asks the studio server's readiness route, and replaces
// itself with the studio once the studio reports itself ready. queryStartupReadiness is also the
// run flow's reader of the readiness record.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "launcher-src/context.h"
#include "launcher-src/startup_readiness.h"

namespace launcher {

// Where the studio server listens. The product always uses 127.0.0.1:8787; tests point the start
// page and the readiness query at a stand-in studio on a free port.
struct StudioAddress {
  std::string host = "127.0.0.1";
  int port = 8787;

  // "http://127.0.0.1:8787/"
  std::string pageUrl() const;
};

// What queryStartupReadiness asks and how long it may take as a whole (connecting, sending,
// headers and body together).
struct StartupReadinessClient {
  StudioAddress studio;
  std::chrono::milliseconds limit{8000};
};

// Asks GET /api/startup-ready. Never fails: a refused or slow studio, another status than 200 or
// an answer that cannot be read is described in `detail` of the defaults (a readable part of the
// answer is kept).
StartupReadiness queryStartupReadiness(const StartupReadinessClient& client);

// The fixed start page and the payload path of the logo it shows.
std::string_view startPageHtml();
inline constexpr std::string_view startPageLogoPayloadPath = "embedded_payload/app/static/zivurerored-logo.webp";

// A running start page server. Destroying it stops it.
class StartupWaitServer {
 public:
  struct State;
  explicit StartupWaitServer(std::shared_ptr<State> state);
  StartupWaitServer(StartupWaitServer&&) noexcept;
  StartupWaitServer& operator=(StartupWaitServer&&) noexcept;
  ~StartupWaitServer();

  // "http://127.0.0.1:<port>/"
  const std::string& address() const;
  // Stops accepting connections, cancels the studio queries of running /status requests and
  // waits at most 2 s for the running requests; then returns. Calling it again does nothing.
  void stopStartupServer();

 private:
  std::shared_ptr<State> state_;
};

// Listens on 127.0.0.1 on a port the system chooses and serves the page, /status and /logo.webp
// on a thread of its own. The logo comes from the product tree compiled into the launcher.
Result<StartupWaitServer> startStartupWaitServer(LauncherContext& context, StudioAddress studio = {});

}  // namespace launcher
