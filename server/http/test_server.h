#pragma once
// For the http/ tests: the real HttpServer on a system-chosen loopback port, served from a thread
// for the lifetime of the object.

#include "http/http_server.h"

#include <stdexcept>
#include <thread>
#include <utility>

namespace studio::testing {

class TestServer {
 public:
  explicit TestServer(Router router, HttpServerOptions options = {}) : server_(std::move(router), options) {
    if (!server_.bind("127.0.0.1", 0)) throw std::runtime_error("test server: cannot bind a loopback port");
    // Connections made before listen() reaches its accept loop wait in the socket's backlog, so the
    // tests can start at once.
    thread_ = std::thread([this] { server_.listen(); });
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return server_.bound_port(); }

 private:
  HttpServer server_;
  std::thread thread_;
};

}  // namespace studio::testing
