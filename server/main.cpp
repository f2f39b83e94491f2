// The studio server: reads its configuration, prepares the library database, then serves the
// interface and the API on loopback until SIGTERM or SIGINT.

#include "audio/audio_routes.h"
#include "auth/profiles.h"
#include "auth/request_guard.h"
#include "client_config/client_config.h"
#include "cli/command_line.h"
#include "components/component_routes.h"
#include "clients/ace_client.h"
#include "core/config.h"
#include "core/db.h"
#include "core/log.h"
#include "core/schema.h"
#include "covers/cover_routes.h"
#include "favorites/style_favorites.h"
#include "generation/generation.h"
#include "generation/lyrics_preparation.h"
#include "http/http_server.h"
#include "jobs/job_runner.h"
#include "jobs/task_routes.h"
#include "library/library.h"
#include "library/stored_file.h"
#include "lyrics/lyrics_routes.h"
#include "status/status_routes.h"
#include "stems/separation.h"
#include "system/system_info.h"
#include "training/training_routes.h"
#include "updates/app_updates.h"
#include "voices/voice_routes.h"
#include "web/page_routes.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace studio {
namespace {

constexpr int EXIT_START_FAILED = 1;
constexpr int EXIT_USAGE = 2;

void print_error(const std::string& text) { std::fprintf(stderr, "[FEHLER] %s\n", text.c_str()); }

// The filters in the order every request meets them, then every feature's routes in one list.
// What the routes share for the lifetime of the server.
struct Services {
  explicit Services(const Config& server_config)
      : config(server_config),
        auth(server_config),
        engine(server_config.ace_step_url, server_config.ace_step_token),
        lyrics_preparation(engine),
        task_polling{config, engine,
                     [c = &server_config](const std::filesystem::path& input, const std::filesystem::path& output,
                                          const std::string& format, const std::string& effect, double amount,
                                          const std::string& task_id) {
                       apply_effect_to_generated_vocal(*c, input, output, format, effect, amount, task_id);
                     }} {}

  const Config& config;
  AuthServices auth;
  AceClient engine;
  DefaultModel default_model;
  EngineLyricsPreparation lyrics_preparation;
  TaskPollingServices task_polling;
  JobRunner jobs;  // background work; stopped before the server exits
};

Router build_router(Services& services) {
  const Config& config = services.config;
  Router router;
  install_request_guard(router, config.max_upload_bytes);
  install_profile_filter(router, services.auth);

  register_page_routes(router, config);
  register_status_routes(router, config, services.engine, services.default_model);
  register_profile_routes(router, services.auth);
  register_library_routes(router, config);
  register_audio_routes(router, config);
  register_stem_routes(router, config);
  register_lyrics_routes(router, services.engine);
  register_generation_routes(router, config, services.engine, services.default_model, services.lyrics_preparation,
                             services.jobs);
  register_system_routes(router, config);
  register_voice_routes(router, config);
  register_component_routes(router, config);
  register_cover_routes(router, config);
  register_task_routes(router, services.task_polling);
  register_style_favorite_routes(router, config);
  register_client_config_routes(router, config);
  register_training_routes(router, config, services.engine, services.jobs);
  register_app_update_routes(router, config);
  return router;
}

// Signals are taken by one thread with sigwait, so that stopping the server happens outside any
// signal handler. They must be blocked before the server's threads exist, which inherit the mask.
sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

std::string url_host(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

int run(const std::vector<std::string>& args) {
  const auto parsed = parse_command_line(args);
  if (const auto* error = std::get_if<CommandLineError>(&parsed)) {
    print_error(error->message);
    return EXIT_USAGE;
  }
  const ServerOptions options = std::get<ServerOptions>(parsed);

  init_database_library();
  Config config;
  try {
    Environment env = process_environment();
    const auto root = resolve_project_root(env);
    apply_env_file(root, env);
    config = load_config(root, env);
    create_base_directories(config);
  } catch (const std::exception& error) {
    print_error(std::string("Der Studio-Server kann nicht starten: ") + error.what());
    return EXIT_START_FAILED;
  }

  // Before anything is served from the tree: an installation that a crash interrupted is finished
  // or undone, so that the project root holds one whole release.
  recover_interrupted_app_update(config);

  try {
    startup(config);
  } catch (const std::exception& error) {
    print_error("Die Bibliotheksdatenbank " + config.db_path.string() +
                " konnte nicht geöffnet oder aktualisiert werden: " + error.what());
    return EXIT_START_FAILED;
  }
  if (options.self_check) {
    std::printf("ZivurErored %s (%s) Selbsttest bestanden: Konfiguration und Bibliotheksdatenbank %s sind in Ordnung.\n",
                config.app_version.c_str(), config.app_build_id.c_str(), config.db_path.string().c_str());
    return 0;
  }

  init_http_client_library();
  Services services(config);
  const sigset_t stop_signals = block_stop_signals();
  Router router = build_router(services);
  HttpServerOptions http_options;
  // Each route refuses a declared body above its own limit with its own text before the body is
  // read; the transport only has to let the largest of them through (a training dataset).
  http_options.payload_max_bytes = router.largest_body_limit();
  HttpServer server(std::move(router), http_options);
  if (!server.bind(options.host, options.port)) {
    print_error("Der Studio-Server konnte " + url_host(options.host) + ":" + std::to_string(options.port) +
                " nicht belegen. Läuft bereits ein anderer Dienst auf diesem Port?");
    return EXIT_START_FAILED;
  }
  // Only once the port is this server's: a second start beside a running server must not take
  // that server's working files and folders. No request is served before listen() below.
  if (const std::size_t removed = remove_interrupted_writes(config); removed > 0) {
    log_info("Unvollständige Dateien abgebrochener Uploads und Downloads entfernt: " + std::to_string(removed));
  }
  if (const std::size_t removed = remove_abandoned_work(config); removed > 0) {
    log_info("Arbeitsdateien abgebrochener Verarbeitungen entfernt: " + std::to_string(removed));
  }

  std::thread([&server, stop_signals] {
    int received = 0;
    sigwait(&stop_signals, &received);
    log_info("Signal " + std::to_string(received) + " empfangen; der Studio-Server wird beendet.");
    server.stop();
  }).detach();

  std::printf("ZivurErored %s (%s) bereit auf http://%s:%d/\n", config.app_version.c_str(),
              config.app_build_id.c_str(), url_host(options.host).c_str(), server.bound_port());
  std::fflush(stdout);
  const bool served = server.listen();
  // Background jobs end with the server: a worker left running would hold the GPU beside the next
  // start's jobs, while its task is already marked failed at that start.
  services.jobs.stop();
  return served ? 0 : EXIT_START_FAILED;
}

}  // namespace
}  // namespace studio

int main(int argc, char** argv) {
  return studio::run(std::vector<std::string>(argv + 1, argv + argc));
}
