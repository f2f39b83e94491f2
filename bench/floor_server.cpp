// The floor for the studio server's request benchmarks: a bare httplib server on the same library
// build and transport settings (pool, keep-alive, no Nagle delay), answering the same path with a fixed JSON body and nothing else (no
// filters, no database). The ratio against it shows what the studio's own request work costs.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_keep_alive_timeout(2);
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  server.Get("/api/auth/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"authenticated":false,"setup_required":true,"profile_count":0,"profile":null})",
                    "application/json");
  });
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) return 1;
  std::printf("http://127.0.0.1:%d/\n", bound);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
