// sign-update-manifest: the maker's tool that signs a release manifest for the update channel.
//
//   sign-update-manifest --key <private key file> <manifest file>
//       checks the manifest and writes its signature to <manifest file>.sig
//   sign-update-manifest --key <private key file> --public-key
//       prints the public key, the value of the build setting ZIVUR_UPDATE_PUBLIC_KEY
//
// The key file holds an Ed25519 private key in PEM form (`openssl genpkey -algorithm ed25519`).
// What is signed, and where the signature is published, is described in README.md beside this file.
// Exit status: 0 done, 1 the key or the manifest was refused, 2 wrong command line.

#include "core/files.h"
#include "updates/manifest_signature.h"
#include "updates/update_rules.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;

std::string read_whole(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string(what) + " kann nicht gelesen werden: " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The rules a manifest must meet before it is worth a signature; the studio checks them all again.
void check_manifest(const std::string& body) {
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) throw std::runtime_error("Das Manifest ist kein JSON-Objekt.");
  const auto text = [&](const char* key) {
    const auto found = document.find(key);
    return found != document.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  if (!studio::version_parts(text("version"))) {
    throw std::runtime_error("Das Manifest braucht eine Version im Format X.Y.Z (version).");
  }
  const auto expiry = studio::parse_expiry_time(text("expires_at"));
  if (!expiry) {
    throw std::runtime_error("Das Manifest braucht ein Ablaufdatum wie 2027-02-01T00:00:00Z (expires_at).");
  }
  if (*expiry <= std::time(nullptr)) throw std::runtime_error("Das Ablaufdatum des Manifests liegt in der Vergangenheit.");
}

int usage() {
  std::fprintf(stderr,
               "Aufruf: sign-update-manifest --key <private Schlüsseldatei> <Manifestdatei>\n"
               "        sign-update-manifest --key <private Schlüsseldatei> --public-key\n");
  return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 3 || args[0] != "--key") return usage();
  try {
    const std::string key = read_whole(args[1], "Die Schlüsseldatei");
    if (args[2] == "--public-key") {
      std::printf("%s\n", studio::update_public_key_of(key).c_str());
      return 0;
    }
    if (args[2].rfind("--", 0) == 0) return usage();
    const std::string body = read_whole(args[2], "Die Manifestdatei");
    check_manifest(body);
    const std::string signature = studio::sign_manifest(body, key);
    studio::write_file_atomically(args[2] + ".sig", signature);
    std::printf("Signatur geschrieben: %s.sig (öffentlicher Schlüssel %s)\n", args[2].c_str(),
                studio::update_public_key_of(key).c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "[FEHLER] %s\n", error.what());
    return EXIT_REFUSED;
  }
}
