// tools/launcher: the service supervisor inside the distribution (see supervisor.h).

#include "supervisor.h"

#include <curl/curl.h>
#include <signal.h>

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <typeinfo>

int main(int argc, char** argv) {
  // The console is a pipe to the Windows side; losing it must not end the services.
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const studio::Environment env = studio::process_environment();
  const supervisor::Settings settings = supervisor::load_settings(env, argc > 0 ? argv[0] : "");
  if (argc == 2 && std::string_view(argv[1]) == "--self-check") {
    // Run by the provisioning script as root: it writes no log and touches no runtime files.
    supervisor::Console console({});
    try {
      supervisor::Supervisor check(settings, env, console);
      return check.self_check();
    } catch (const std::exception& error) {
      console.print_error(std::string("Selbsttest fehlgeschlagen: ") + error.what());
      return 99;
    }
  }
  std::error_code ignored;
  std::filesystem::create_directories(settings.log_dir, ignored);
  // The stop script recognises this installation's supervisor by its working directory.
  std::filesystem::current_path(settings.root, ignored);
  supervisor::Console console(settings.console_log());
  try {
    supervisor::Supervisor run(settings, env, console);
    return run.run();
  } catch (const std::exception& error) {
    console.print_error("UNERWARTETER STARTFEHLER - vollstaendiger Traceback:");
    console.print_error(std::string(typeid(error).name()) + ": " + error.what());
  } catch (...) {
    console.print_error("UNERWARTETER STARTFEHLER - vollstaendiger Traceback:");
    console.print_error("unbekannter Fehler");
  }
  return 99;
}
