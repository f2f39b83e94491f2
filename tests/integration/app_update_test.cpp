// The application update channel over real HTTPS: a stand-in update server on loopback with a
// certificate for a public-looking name, issued by a CA made for this test run. The name resolves
// to loopback and the CA is trusted only inside this test process: it runs in a private mount
// namespace whose /etc/hosts and system CA bundle are bind-mounted copies. The product uses the
// system's resolver and trust store unchanged.

#include "auth/request_guard.h"
#include "core/config.h"
#include "http/router.h"
#include "http/test_server.h"
#include "tests/integration/standin_process.h"
#include "tests/integration/studio_client.h"
#include "tests/support/release_package.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"
#include "updates/app_updates.h"
#include "updates/manifest_signature.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>

namespace studio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::launcher_bytes;
using testing::RawResponse;
using testing::read_file;
using testing::release_package;
using testing::StandinProcess;
using testing::StudioClient;
using testing::TempDir;
using testing::TestServer;
using testing::write_file;

// This name has to be the same in the certificate's subjectAltName, the hosts copy, the manifest
// address and package_url. All of them are built from this constant, so change it here and nowhere
// else.
constexpr const char* UPDATE_HOST = "updates.example.com";
// Resolves to the stand-in too, but the certificate does not name it.
constexpr const char* MIRROR_HOST = "mirror.example.com";

// Returns void because ASSERT_EQ needs that. A failing command is recorded as a fatal failure but
// leaves just this helper, so the caller carries on with its next statement.
void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// What `command` prints on standard output.
std::string output_of(const std::string& command) {
  // Reads until fread returns 0, which means end of output or a read error. The command's exit
  // status is not passed on: a pipe that cannot be opened and a command that prints nothing both
  // give "".
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[256];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
  ::pclose(pipe);
  return text;
}

// An expiry time `seconds` from now, in UTC.
std::string expiry_in(long seconds) {
  // The offset is added before the conversion, and gmtime_r matches the literal Z in the format.
  // The result looks like 2026-12-31T23:00:00Z, 20 characters plus the terminator, so 32 bytes are
  // enough.
  const std::time_t moment = std::time(nullptr) + seconds;
  std::tm utc{};
  gmtime_r(&moment, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Gives 64 lower-case hex digits for the 32 digest bytes, high half of each byte first: 0xe3
// becomes "e3". The manifest's sha256 field is filled from this.
std::string sha256_hex(const std::string& bytes) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), value, &length, EVP_sha256(), nullptr);
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    static constexpr char digits[] = "0123456789abcdef";
    text += digits[value[i] >> 4];
    text += digits[value[i] & 15];
  }
  return text;
}

// Every regular file below `folder` with its content, keyed by relative path.
std::map<std::string, std::string> snapshot(const fs::path& folder, const std::string& skip = "") {
  // Keys are relative and the map is ordered, so two snapshots of a tree can be compared with ==
  // whatever order the directory was read in. Empty folders leave no entry, so their creation or
  // removal goes unnoticed.
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    // The name is compared at any depth, not just directly below `folder`. Disabling the pending
    // recursion is what keeps a skipped directory's contents out; `continue` alone would still
    // descend into it on the next increment.
    if (!skip.empty() && it->path().filename() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[fs::relative(it->path(), folder).string()] = read_file(it->path());
  }
  return files;
}

// The throw-away CA, the server certificate, and the private namespace, made once per process.
struct TestPki {
  // Holds the CA, the server and signing keys and the hosts copy. The fixture reads server.pem,
  // server.key and signing.pem from here by path for every test, and the bind mounts take their
  // sources from here.
  TempDir dir;
  std::string failure;  // why the namespace could not be made, "" when it is in place
  std::string public_key;  // of signing.pem, as the build setting names it

  // The steps build on each other: the CA must exist before it can sign the server certificate,
  // server.ext before the signing command reads it, and hosts and ca.pem before enter_namespace()
  // mounts them.
  TestPki() {
    const std::string d = dir.path().string();
    // Names UPDATE_HOST alone. VerifiesTheServerCertificateName depends on this: adding
    // MIRROR_HOST here would make the certificate valid for both names and that test would fail.
    write_file(dir / "server.ext", std::string("subjectAltName=DNS:") + UPDATE_HOST +
                                       "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    const std::string quiet = " >/dev/null 2>&1";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Throw-away update test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout " + d + "/ca.key -out " +
        d + "/ca.pem" + quiet);
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + std::string(UPDATE_HOST) +
        "' -keyout " + d + "/server.key -out " + d + "/server.csr" + quiet);
    // The request made above carries just a subject. The subjectAltName that a client checks
    // enters the certificate here, through -extfile.
    run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.pem" + quiet);
    // The channel's signing key and one the studio does not trust, made for this run.
    run("openssl genpkey -algorithm ed25519 -out " + d + "/signing.pem" + quiet);
    run("openssl genpkey -algorithm ed25519 -out " + d + "/other.pem" + quiet);
    // Derived from signing.pem, the same key sign_file() signs with by default, so product and
    // publisher match. The trailing newline is stripped because the text goes into the
    // configuration unchanged.
    public_key = output_of(std::string(ZIVUR_SIGN_TOOL) + " --key " + d + "/signing.pem --public-key");
    while (!public_key.empty() && public_key.back() == '\n') public_key.pop_back();
    // Appends to the machine's own entries, so names such as localhost keep resolving. The leading
    // newline keeps the first added entry on its own line even when the original does not end with
    // one.
    write_file(dir / "hosts", read_file("/etc/hosts") + "\n127.0.0.1 " + UPDATE_HOST + "\n127.0.0.1 " + MIRROR_HOST + "\n");
    // Has to come last, since the mounts need the finished files, and /etc/hosts must be read
    // above before the copy covers it.
    failure = enter_namespace();
  }

  // Stops at the first step that fails and returns its reason; SetUp() turns that text into a
  // skip, so a run without the needed privileges does not count as a failure.
  std::string enter_namespace() {
    // unshare moves the calling thread alone; threads and processes started from it afterwards
    // inherit the new namespace. So this must run before a server is started, or that server would
    // still see the machine's own hosts file and CA bundle.
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // Nothing mounted here may reach the machine's own mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    }
    // A file can be bind-mounted only over an existing path. On a system without this bundle path
    // the mount fails and the tests are skipped. The mount hides the whole bundle, so within that
    // file the test CA is the sole entry.
    const struct {
      fs::path source;
      const char* target;
    } binds[] = {{dir / "hosts", "/etc/hosts"}, {dir / "ca.pem", "/etc/ssl/certs/ca-certificates.crt"}};
    for (const auto& bind : binds) {
      if (::mount(bind.source.c_str(), bind.target, nullptr, MS_BIND, nullptr) != 0) {
        return std::string("bind mount on ") + bind.target + ": " + std::strerror(errno);
      }
    }
    return "";
  }
};

// Built on the first call and shared by every test in the process. A failure to enter the
// namespace is kept as well: it is not tried again for the next test.
TestPki& pki() {
  static TestPki instance;
  return instance;
}

class AppUpdates : public ::testing::Test {
 protected:
  // Enters the namespace before the first fixture is constructed, and so before its constructor
  // starts the two servers.
  static void SetUpTestSuite() { pki(); }

  AppUpdates() {
    write_file(site_ / "routes.json", "{}");
    // Port 0 lets the system pick a free port, so addresses have to be built from standin_->port()
    // and cannot be fixed text.
    standin_ = std::make_unique<StandinProcess>(
        "the stand-in update server", std::string(ZIVUR_SOURCE_DIR) + "/tests/standin_update_server/standin_update_server.py",
        std::vector<std::string>{"--port", "0", "--exit-with-stdin", "--cert", (pki().dir / "server.pem").string(),
                                 "--key", (pki().dir / "server.key").string(), "--dir", site_.string()});
    // An installed version 1.1.5 whose contents all differ from those of the 1.2.0 package, so a
    // test can tell from any file whether it was replaced. data and logs stand for what an update
    // must leave alone.
    write_file(root() / "app" / "main", "old server");
    write_file(root() / "app" / "static" / "index.html", "old page");
    write_file(root() / "tools" / "start_wsl.sh", "old script");
    write_file(root() / "docs" / "manual.md", "old manual");
    write_file(root() / "VERSION.txt", "1.1.5\n");
    write_file(root() / "zivurerored.exe", "MZ old launcher");
    // The length is given because the text contains NUL bytes: 4 + 4 + 4 + 2 = 14. Without it the
    // string would end after "RIFF".
    write_file(root() / "data" / "music" / "x.wav", std::string("RIFF\0\0\0\0WAVE\xff\xfe", 14));
    write_file(root() / "data" / "library.db", "SQLite format 3");
    write_file(root() / "logs" / "launcher-exe.log", "[...] Start\n");
    config_ = load_config(root(), {});
    start_server();
  }

  void SetUp() override {
    if (!pki().failure.empty()) GTEST_SKIP() << "needs a private mount namespace (run as root): " << pki().failure;
  }

  void start_server(const std::string& host = UPDATE_HOST, std::chrono::seconds package_stall = std::chrono::seconds(1),
                    std::chrono::seconds package_deadline_floor = std::chrono::seconds(60)) {
    // The old server goes first, so it is not running while config_ is rewritten. The tree and
    // .runtime stay as they are, so a restart within a test keeps the stored state.
    server_.reset();
    config_.app_update_manifest_url = "https://" + host + ":" + std::to_string(standin_->port()) + "/stable.json";
    // Set on every start. A test that wants a different key has to change config_ after this call,
    // as the "no key in this build" case does.
    config_.app_update_public_key = pki().public_key;
    Router router;
    install_request_guard(router, config_.max_upload_bytes);
    AppUpdateLimits limits;
    limits.manifest_total = std::chrono::seconds(5);
    limits.package_stall = package_stall;
    limits.package_deadline_floor = package_deadline_floor;
    register_app_update_routes(router, config_, limits);
    server_ = std::make_unique<TestServer>(std::move(router));
    // The new server has its own port, so the old client would no longer reach it.
    client_ = StudioClient(server_->port());
  }

  fs::path root() const { return temp_ / "root"; }
  fs::path runtime() const { return root() / ".runtime" / "app-update"; }
  // Uses UPDATE_HOST even after start_server(MIRROR_HOST), so package_url in the manifest does not
  // follow the address the product was given.
  std::string origin() const { return "https://" + std::string(UPDATE_HOST) + ":" + std::to_string(standin_->port()); }

  void routes(const Json& table) { write_file(site_ / "routes.json", table.dump()); }
  // One path per line in order of arrival, "" before the first request. The log grows over a whole
  // test, so a check after a loop covers all of its cases.
  std::string requested() const { return fs::exists(site_ / "requests.log") ? read_file(site_ / "requests.log") : ""; }

  // Digest and size are computed from the real package bytes, so an unchanged manifest passes
  // every check. The package path must match the route that publish() sets up.
  Json manifest(const std::string& package) const {
    return {{"product", "ZivurErored"},
            {"channel", "stable"},
            {"version", "1.2.0"},
            {"package_url", origin() + "/releases/ZivurErored-1.2.0.zip"},
            {"sha256", sha256_hex(package)},
            {"size_bytes", package.size()},
            {"release_notes", "Neue Mischpult-Ansicht."},
            {"expires_at", expiry_in(24 * 3600)}};
  }

  // Signs the site file `name` as the maker's tool does (the .sig file beside it).
  void sign_with_tool(const std::string& name) {
    run(std::string(ZIVUR_SIGN_TOOL) + " --key " + (pki().dir / "signing.pem").string() + " " + (site_ / name).string() +
        " >/dev/null");
  }
  // Changes one field of the published manifest, signing it again or leaving the old signature.
  void change_served_manifest(const std::string& key, const std::string& value, bool sign_again) {
    // The value is stored as a JSON string, which suits version, package_url and expires_at but
    // not size_bytes.
    Json document = Json::parse(read_file(site_ / "stable.json"));
    document[key] = value;
    write_file(site_ / "stable.json", document.dump());
    if (sign_again) sign_file("stable.json");
  }
  // Signs any bytes, also those the maker's tool would refuse to sign.
  void sign_file(const std::string& name, const std::string& key = "signing.pem") {
    // The signature covers the file's exact bytes, so call this after the last write to the file.
    // Even reformatting the JSON afterwards would invalidate it.
    write_file(site_ / (name + ".sig"), sign_manifest(read_file(site_ / name), read_file(pki().dir / key)));
  }

  // Publishes a package and its manifest; `package_route` adds to (or replaces) how the package is served.
  std::string publish(const std::vector<testing::ZipEntry>& entries, const Json& package_route = Json::object(),
                      const Json& manifest_changes = Json::object()) {
    testing::write_zip(site_ / "package.zip", entries);
    const std::string package = read_file(site_ / "package.zip");
    Json document = manifest(package);
    // Changes go in before signing, so a wrong value carries a valid signature and is refused for
    // its own sake. An argument left as {} arrives as a null Json, on which update() would throw,
    // hence the is_object() test here and for the route below.
    if (manifest_changes.is_object()) document.update(manifest_changes);
    write_file(site_ / "stable.json", document.dump());
    sign_file("stable.json");
    Json route = {{"file", "package.zip"}};
    if (package_route.is_object()) route.update(package_route);
    routes({{"/stable.json", {{"file", "stable.json"}}},
            {"/stable.json.sig", {{"file", "stable.json.sig"}}},
            {"/releases/ZivurErored-1.2.0.zip", route}});
    return package;
  }

  Json view() { return Json::parse(client_.get("/api/system/app-updates").body); }
  // Expects 200 for refused manifests too, because the product reports a refusal in "detail" and
  // not through the status. EXPECT is used since ASSERT cannot return from a function with a
  // result.
  Json check() {
    const RawResponse answer = client_.post("/api/system/app-updates/check");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body);
  }
  // Returns the raw answer because the status is part of what is tested: 200 when prepared, 409
  // when there is nothing to install or another installation is running, 502 when the download or
  // a move fails.
  RawResponse install() { return client_.post("/api/system/app-updates/install"); }

  // Declaration order matters: site_ is initialised from temp_, and members are destroyed in
  // reverse, so the servers stop before config_ and the folders they work on go away.
  TempDir temp_;
  fs::path site_ = temp_ / "site";
  std::unique_ptr<StandinProcess> standin_;
  Config config_;
  std::unique_ptr<TestServer> server_;
  StudioClient client_{0};
};

TEST_F(AppUpdates, ChecksAndInstallsARelease) {
  EXPECT_EQ(view()["detail"], "Updateprüfung steht noch aus.");
  const std::string package = publish(release_package("1.2.0", "1.2.0-test-build"));
  // publish() has already signed the manifest in process. This replaces that signature with the
  // one made by the command-line tool, so the check below proves that the product accepts the
  // tool's output.
  sign_with_tool("stable.json");
  const auto data_before = snapshot(root() / "data");
  const auto logs_before = snapshot(root() / "logs");

  const Json checked = check();
  EXPECT_EQ(checked["installed_version"], "1.1.5");
  EXPECT_EQ(checked["server_host"], UPDATE_HOST);
  EXPECT_EQ(checked["available_version"], "1.2.0");
  EXPECT_EQ(checked["update_available"], true);
  EXPECT_EQ(checked["release_notes"], "Neue Mischpult-Ansicht.");
  EXPECT_EQ(checked["detail"], "Version 1.2.0 ist verfügbar.");

  const RawResponse answer = install();
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json result = Json::parse(answer.body);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["version"], "1.2.0");
  EXPECT_EQ(result["restart_required"], true);
  EXPECT_EQ(result["message"],
            "ZivurErored 1.2.0 wurde vorbereitet. Bitte ZivurErored neu starten, um die Aktualisierung zu aktivieren.");

  // The tree is the new one, the old one lies in the backup, user data and logs are untouched.
  EXPECT_EQ(read_file(root() / "app" / "main"), "#!/bin/sh\necho studio 1.2.0\n");
  EXPECT_EQ(read_file(root() / "app" / "static" / "index.html"), "<!doctype html><title>1.2.0</title>\n");
  EXPECT_EQ(read_file(root() / "tools" / "start_wsl.sh"), "#!/bin/bash\n");
  const fs::path backup = result["backup_path"].get<std::string>();
  EXPECT_EQ(backup.parent_path(), runtime() / "backups");
  EXPECT_EQ(read_file(backup / "app" / "main"), "old server");
  EXPECT_EQ(read_file(backup / "docs" / "manual.md"), "old manual");
  EXPECT_EQ(read_file(backup / "VERSION.txt"), "1.1.5\n");
  EXPECT_EQ(snapshot(root() / "data"), data_before);
  EXPECT_EQ(snapshot(root() / "logs"), logs_before);
  // The launcher is staged for its own self-update; the running one stays.
  EXPECT_EQ(read_file(root() / "zivurerored.exe"), "MZ old launcher");
  EXPECT_EQ(read_file(root() / "zivurerored.exe.update"), launcher_bytes("1.2.0"));
  EXPECT_EQ(read_file(root() / "zivurerored.exe.update.version"), "1.2.0");
  EXPECT_TRUE(fs::is_regular_file(root() / "APP_DEPENDENCIES_UPDATE_PENDING"));
  // After a successful installation the downloaded package stays; the failure tests expect it to
  // be gone.
  EXPECT_EQ(read_file(runtime() / ("download-1.2.0.zip")), package);

  const Json after = view();
  EXPECT_EQ(after["installed_version"], "1.2.0");
  EXPECT_EQ(after["pending_version"], "1.2.0");
  EXPECT_EQ(after["restart_required"], true);
  EXPECT_EQ(after["detail"], result["message"]);
  // Searches the raw text, since parsing would hide the layout: the file is indented by two spaces
  // with this key at the top level.
  const std::string state = read_file(runtime() / "state.json");
  EXPECT_NE(state.find("\n  \"pending_version\": \"1.2.0\""), std::string::npos) << state;
  EXPECT_EQ(read_file(runtime() / "highest-installed-version"), "1.2.0\n");

  // The stored manifest is no longer newer than what is installed: nothing is downloaded again.
  const RawResponse repeated = install();
  EXPECT_EQ(repeated.status, 409);
  EXPECT_EQ(Json::parse(repeated.body)["detail"], "Du verwendest bereits die aktuelle Version 1.2.0.");
  // Three lines for one check and one installation. This has to be compared before the next
  // check(), which requests the manifest and its signature again.
  EXPECT_EQ(requested(), "/stable.json\n/stable.json.sig\n/releases/ZivurErored-1.2.0.zip\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(runtime() / "backups"), fs::directory_iterator()), 1);

  const Json again = check();
  EXPECT_EQ(again["update_available"], false);
  EXPECT_TRUE(again["available_version"].is_null());
  EXPECT_EQ(again["detail"], "Du verwendest bereits die aktuelle Version 1.2.0.");
  EXPECT_TRUE(again["pending_version"].is_null());
}

TEST_F(AppUpdates, RefusedManifestsLeaveNothingToInstall) {
  const std::string unreachable = "Update-Server derzeit nicht erreichbar: ";
  const std::string not_loaded = unreachable + "Update-Manifest konnte nicht geladen werden: ";
  const std::string other = "https://cdn.example.com/releases/ZivurErored-1.2.0.zip";
  // Same host, different port, to show that the port counts when the package's server is compared
  // with the manifest's.
  const std::string other_port = "https://" + std::string(UPDATE_HOST) + ":1/releases/ZivurErored-1.2.0.zip";
  // The padding alone is 65536 bytes, so the surrounding text pushes the file over 64 KiB. It is
  // valid JSON, which leaves the size as the reason for refusal.
  write_file(site_ / "big.json", "{\"product\": \"ZivurErored\", \"pad\": \"" + std::string(65536, 'x') + "\"}");
  write_file(site_ / "text.json", "<html>Wartung</html>");
  // `route` replaces how /stable.json is served, while `changes` alters manifest fields before
  // signing. The size limit is probed one byte above it: 350 * 1024 * 1024 + 1 = 367001601.
  const struct {
    const char* what;
    Json route;
    Json changes;
    std::string expected;  // the start of the detail
  } cases[] = {
      {"redirect", {{"status", 302}, {"headers", {{"Location", "/moved.json"}}}}, {}, not_loaded + "HTTP-Status 302"},
      {"missing", {{"status", 404}}, {}, not_loaded + "HTTP-Status 404"},
      {"over 64 KiB", {{"file", "big.json"}}, {}, not_loaded + "Die Update-Manifestdatei ist größer als 64 KB."},
      {"not JSON", {{"file", "text.json"}}, {}, not_loaded + "Die Antwort ist kein gültiges JSON."},
      {"wrong product", {}, {{"product", "Velmarant"}}, unreachable + "Das Manifest gehört nicht zu ZivurErored."},
      {"v-version", {}, {{"version", "v1.2.0"}}, unreachable + "Ungültige Versionsangabe im Update-Manifest"},
      {"http package", {}, {{"package_url", "http://" + std::string(UPDATE_HOST) + "/p.zip"}},
       unreachable + "Der externe Updatekanal benötigt eine gültige HTTPS-Manifestadresse."},
      {"other host", {}, {{"package_url", other}},
       unreachable + "Das Updatepaket muss auf demselben HTTPS-Server wie das Manifest liegen."},
      {"other port", {}, {{"package_url", other_port}},
       unreachable + "Das Updatepaket muss auf demselben HTTPS-Server wie das Manifest liegen."},
      {"bad digest", {}, {{"sha256", "abc"}}, unreachable + "Das Manifest enthält keinen gültigen SHA-256-Prüfwert."},
      {"size 0", {}, {{"size_bytes", 0}}, unreachable + "Die angegebene Paketgröße ist ungültig oder überschreitet 350 MB."},
      {"size over the limit", {}, {{"size_bytes", 350 * 1024 * 1024 + 1}},
       unreachable + "Die angegebene Paketgröße ist ungültig oder überschreitet 350 MB."},
  };
  for (const auto& c : cases) {
    // Publishing anew resets the manifest, signature and routes, so no case inherits the previous
    // one's changes. moved.json is a valid copy, which gives the redirect a real target.
    publish(release_package("1.2.0", "1.2.0-test-build"), {}, c.changes);
    write_file(site_ / "moved.json", read_file(site_ / "stable.json"));
    if (!c.route.empty()) {
      Json table = Json::parse(read_file(site_ / "routes.json"));
      table["/stable.json"] = c.route;
      table["/moved.json"] = {{"file", "moved.json"}};
      // A substituted file is signed and its signature served too, so the refusal comes from its
      // size or syntax and not from a missing or wrong signature.
      if (c.route.contains("file")) {
        sign_file(c.route["file"].get<std::string>());
        table["/stable.json.sig"] = {{"file", c.route["file"].get<std::string>() + ".sig"}};
      }
      routes(table);
    }
    const Json checked = check();
    EXPECT_EQ(checked["detail"].get<std::string>().substr(0, c.expected.size()), c.expected) << c.what;
    EXPECT_TRUE(checked["available_version"].is_null()) << c.what;
    EXPECT_EQ(checked["update_available"], false) << c.what;
    const RawResponse answer = install();
    EXPECT_EQ(answer.status, 409) << c.what;
    EXPECT_EQ(Json::parse(answer.body)["detail"], "Bitte zuerst nach einer neuen Version suchen.") << c.what;
  }
  EXPECT_EQ(requested().find("/moved.json"), std::string::npos) << "a redirect was followed";
}

// Only a manifest signed with the built-in key, not yet expired and not below the highest version
// ever installed is offered; every other one is refused with its reason and nothing can be installed.
TEST_F(AppUpdates, OffersOnlyATrustedManifest) {
  const std::string refused = "Update abgelehnt: ";
  // `arrange` runs after publish(), so each case starts from a valid release and spoils one thing.
  // In "below the highest installed" the offer, 1.2.0, is newer than the installed 1.1.5 but older
  // than the recorded 1.3.0, so the record alone decides.
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::string expected;
  } cases[] = {
      {"unsigned",
       [this] {
         // The .sig file stays on disk; just its route is removed, so the manifest still loads but
         // its signature does not.
         Json table = Json::parse(read_file(site_ / "routes.json"));
         table.erase("/stable.json.sig");
         routes(table);
       },
       refused + "Das Update-Manifest ist nicht signiert."},
      {"signed with another key", [this] { sign_file("stable.json", "other.pem"); },
       refused + "Die Signatur des Update-Manifests ist ungültig."},
      {"changed after signing", [this] { change_served_manifest("package_url", origin() + "/releases/other.zip", false); },
       refused + "Die Signatur des Update-Manifests ist ungültig."},
      {"expired", [this] { change_served_manifest("expires_at", "2026-12-31T23:00:00Z", true); },
       refused + "Das Update-Manifest ist abgelaufen (gültig bis 2026-12-31T23:00:00Z)."},
      {"below the highest installed", [this] { write_file(runtime() / "highest-installed-version", "1.3.0\n"); },
       refused + "Version 1.2.0 ist älter als die bereits installierte Version 1.3.0."},
      {"older than installed", [this] { change_served_manifest("version", "1.0.9", true); },
       "Du verwendest bereits die aktuelle Version 1.1.5."},
      {"no key in this build",
       [this] {
         // start_server() sets the key again, so it is emptied afterwards. The case relies on the
         // running routes seeing the changed config_.
         start_server();
         config_.app_update_public_key = "";
       },
       "Diese Ausgabe enthält keinen gültigen Prüfschlüssel für den Updatekanal; Anwendungsupdates sind abgeschaltet."},
  };
  for (const auto& c : cases) {
    // Undoes what an earlier case may have left: the recorded version and the emptied key.
    // Removing a file that does not exist is not an error.
    fs::remove(runtime() / "highest-installed-version");
    config_.app_update_public_key = pki().public_key;
    publish(release_package("1.2.0", "1.2.0-test-build"));
    c.arrange();
    const Json checked = check();
    EXPECT_EQ(checked["detail"], c.expected) << c.what;
    EXPECT_TRUE(checked["available_version"].is_null()) << c.what;
    EXPECT_EQ(checked["update_available"], false) << c.what;
    const RawResponse answer = install();
    EXPECT_EQ(answer.status, 409) << c.what;
    EXPECT_EQ(read_file(root() / "VERSION.txt"), "1.1.5\n") << c.what;
  }
  EXPECT_EQ(requested().find("/releases/"), std::string::npos) << "a package was downloaded";
}

// The state document is a file on disk: a changed manifest there steers no installation.
TEST_F(AppUpdates, InstallsOnlyWhatTheSignedManifestNames) {
  publish(release_package("1.2.0", "1.2.0-test-build"));
  ASSERT_EQ(check()["available_version"], "1.2.0");
  // The state holds the manifest twice, as the signed text and as a parsed object, and both are
  // altered. The new address stays on the permitted server, so the signature, verified again at
  // installation, is what refuses it.
  Json state = Json::parse(read_file(runtime() / "state.json"));
  Json signed_manifest = Json::parse(state["signed_manifest"].get<std::string>());
  signed_manifest["package_url"] = origin() + "/releases/other.zip";
  state["signed_manifest"] = signed_manifest.dump();
  state["manifest"]["package_url"] = origin() + "/releases/other.zip";
  write_file(runtime() / "state.json", state.dump());

  const RawResponse answer = install();
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(Json::parse(answer.body)["detail"],
            "Update abgelehnt: Die Signatur des Update-Manifests ist ungültig. Bitte zuerst nach einer neuen Version suchen.");
  EXPECT_EQ(requested().find("/releases/"), std::string::npos);
}

// A server that sends a trickle, fast enough never to stall, is cut off at the deadline that the
// announced size allows.
TEST_F(AppUpdates, ADownloadEndsAtItsDeadline) {
  publish(release_package("1.2.0", "1.2.0-test-build"), {{"drip", Json::array({16, 0.05})}});
  // The stall limit is raised to 10 seconds and the deadline floor lowered from 60 to 1, so the
  // deadline, 2 seconds in the expected text, is reached first.
  start_server(UPDATE_HOST, std::chrono::seconds(10), std::chrono::seconds(1));
  ASSERT_EQ(check()["available_version"], "1.2.0");
  const RawResponse answer = install();
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(Json::parse(answer.body)["detail"],
            "Anwendungsupdate wurde nicht installiert: Download fehlgeschlagen: Das Updatepaket wurde nicht innerhalb von "
            "2 Sekunden vollständig geladen.");
  EXPECT_FALSE(fs::exists(runtime() / "download-1.2.0.zip"));
  EXPECT_EQ(read_file(root() / "VERSION.txt"), "1.1.5\n");
}

TEST_F(AppUpdates, VerifiesTheServerCertificateName) {
  publish(release_package("1.2.0", "1.2.0-test-build"));
  start_server(MIRROR_HOST);
  const std::string detail = check()["detail"];
  EXPECT_EQ(detail.rfind("Update-Server derzeit nicht erreichbar: Update-Manifest konnte nicht geladen werden: ", 0), 0u)
      << detail;
  EXPECT_NE(detail.find(MIRROR_HOST), std::string::npos) << detail;
  EXPECT_EQ(requested(), "") << "the request was sent over a connection to the wrong name";
}

TEST_F(AppUpdates, RefusedDownloadsAreDeletedAndChangeNothing) {
  const auto entries = release_package("1.2.0", "1.2.0-test-build");
  // Written just to learn the package size for the cases below. This relies on write_zip() giving
  // the same size when publish() packs the same entries again.
  testing::write_zip(site_ / "probe.zip", entries);
  const std::size_t size = read_file(site_ / "probe.zip").size();
  const std::string failed = "Anwendungsupdate wurde nicht installiert: ";
  // These manifests all pass the check, so the failure comes during installation. The wrong digest
  // is 64 valid hex digits for that reason; a malformed one would already be refused by check().
  const struct {
    const char* what;
    Json route;
    Json changes;
    std::string expected;
  } cases[] = {
      {"one byte too many", {{"extra", 1}}, {},
       failed + "Paketgröße stimmt nicht: erwartet " + std::to_string(size) + " Byte, geladen " + std::to_string(size + 1) +
           " Byte."},
      {"wrong digest", {}, {{"sha256", std::string(64, 'e')}},
       failed + "SHA-256-Prüfung fehlgeschlagen. Das Update wurde nicht installiert."},
      {"stalled", {{"stall_after", 100}}, {}, failed + "Download fehlgeschlagen: "},
      {"cut short", {{"length", size + 10}}, {}, failed + "Download fehlgeschlagen: "},
      {"missing", {{"status", 404}}, {}, failed + "Download fehlgeschlagen: HTTP-Status 404"},
      {"redirect", {{"status", 302}, {"headers", {{"Location", "/stable.json"}}}}, {},
       failed + "Download fehlgeschlagen: HTTP-Status 302"},
  };
  // Taken before the first check(), while .runtime holds no files. The later snapshots leave
  // .runtime out, so the two can be equal.
  const auto before = snapshot(root());
  for (const auto& c : cases) {
    publish(entries, c.route, c.changes);
    ASSERT_EQ(check()["available_version"], "1.2.0") << c.what;
    const RawResponse answer = install();
    EXPECT_EQ(answer.status, 502) << c.what;
    const std::string detail = Json::parse(answer.body)["detail"];
    EXPECT_EQ(detail.substr(0, c.expected.size()), c.expected) << c.what << ": " << detail;
    EXPECT_FALSE(fs::exists(runtime() / "download-1.2.0.zip")) << c.what;
    EXPECT_EQ(snapshot(root(), ".runtime"), before) << c.what;
    // The offer survives a failed download, so the user can try again without a new check.
    EXPECT_EQ(view()["available_version"], "1.2.0") << c.what;
  }
}

TEST_F(AppUpdates, AFailedMoveUndoesEveryEarlierOne) {
  publish(release_package("1.2.0", "1.2.0-test-build"));
  ASSERT_EQ(check()["available_version"], "1.2.0");
  // A folder that cannot be moved away: docs is a mount point, so renaming it fails with EBUSY
  // after app (sorted first) has already been replaced.
  const auto before = snapshot(root(), ".runtime");
  ASSERT_EQ(::mount((root() / "docs").c_str(), (root() / "docs").c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  // The answer is kept and docs unmounted before anything is asserted, so a failed expectation
  // cannot leave the mount in place when the fixture is torn down.
  const RawResponse answer = install();
  ::umount2((root() / "docs").c_str(), MNT_DETACH);

  EXPECT_EQ(answer.status, 502);
  const std::string detail = Json::parse(answer.body)["detail"];
  EXPECT_EQ(detail.rfind("Anwendungsupdate wurde nicht installiert: Verschieben von ", 0), 0u) << detail;
  EXPECT_EQ(snapshot(root(), ".runtime"), before);
  EXPECT_FALSE(fs::exists(root() / "zivurerored.exe.update"));
  EXPECT_FALSE(fs::exists(runtime() / "download-1.2.0.zip"));
  // Lists the names that may remain after a rollback; any other entry, such as a leftover working
  // folder, fails the test.
  for (const auto& entry : fs::directory_iterator(runtime())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "state.json" || name == "backups" || name == "install.lock" || name == "highest-installed-version")
        << entry.path();
  }
  EXPECT_TRUE(!fs::exists(runtime() / "backups") || fs::is_empty(runtime() / "backups"));
}

TEST_F(AppUpdates, OneInstallationAtATime) {
  publish(release_package("1.2.0", "1.2.0-test-build"), {{"delay", 1.5}});
  // The response is delayed by 1.5 seconds, longer than the default stall limit of 1 second, which
  // would otherwise abort the first installation.
  start_server(UPDATE_HOST, std::chrono::seconds(10));  // the delay is no stall
  ASSERT_EQ(check()["available_version"], "1.2.0");
  // Uses its own client, because client_ sends the second request from this thread while the first
  // is still waiting.
  auto first = std::async(std::launch::async, [this] { return StudioClient(server_->port()).post("/api/system/app-updates/install"); });
  // The first installation holds the lock once its download has been asked for.
  for (int i = 0; i < 500 && requested().find("/releases/") == std::string::npos; ++i) {
    // Waits at most 500 * 20 ms = 10 seconds. The second request must then arrive within the 1.5
    // second delay, while the first installation is still downloading.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const RawResponse second = install();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(Json::parse(second.body)["detail"], "Ein Anwendungsupdate wird bereits installiert.");
  // A check meanwhile answers but leaves the state to the installation.
  EXPECT_EQ(check()["restart_required"], false);
  // get() blocks until the first installation has finished, so the checks below see its final
  // state.
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(view()["restart_required"], true);
  EXPECT_EQ(read_file(root() / "zivurerored.exe.update.version"), "1.2.0");
}

}  // namespace
}  // namespace studio
