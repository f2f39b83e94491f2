// The engine client against the stand-in engine: every failure mapped to the answer the routes
// give, the bearer header, multipart forms, and the audio download's origin, redirect and
// partial-file rules.

#include "clients/ace_client.h"
#include "tests/integration/standin_engine.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace studio::testing {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// The EngineError a call throws; fails the test when it does not throw one.
template <typename Call>
EngineError engine_error_of(Call&& call) {
  try {
    call();
  } catch (const EngineError& error) {
    return error;
  }
  ADD_FAILURE() << "no EngineError";
  return EngineError(EngineError::Kind::bad_answer, 0, "");
}

template <typename Call>
ApiError api_error_of(Call&& call) {
  try {
    call();
  } catch (const ApiError& error) {
    return error;
  }
  ADD_FAILURE() << "no ApiError";
  return ApiError(0, "");
}

// A port nothing listens on: bound, then closed again.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(AceClient, MapsEveryFailureToTheRoutesAnswer) {
  StandinEngine engine;
  const AceClient client(engine.url(), "");
  using Kind = EngineError::Kind;
  struct Case {
    std::string fault;
    Kind kind;
    std::string detail_start;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"http_error","status":500,"body":"Modell nicht geladen"})", Kind::http_status,
       "ACE-Step HTTP-Fehler: Modell nicht geladen"},
      {R"({"kind":"invalid_json"})", Kind::bad_answer, "ACE-Step antwortet nicht korrekt: "},
      {R"({"kind":"json_array"})", Kind::not_object, "Unerwartete Antwort des ACE-Step-Servers."},
      {R"({"kind":"envelope_error","error":"GPU belegt"})", Kind::engine_error, "ACE-Step: GPU belegt"},
      {R"({"kind":"delay","seconds":3})", Kind::bad_answer, "ACE-Step antwortet nicht korrekt: "},
      {R"({"kind":"close"})", Kind::bad_answer, "ACE-Step antwortet nicht korrekt: "},
      // Numbers beyond a double and nesting that would overflow the stack when copied.
      {R"({"kind":"raw","body":"{\"data\":{\"status\":1e999}}"})", Kind::bad_answer,
       "ACE-Step antwortet nicht korrekt: number overflow"},
      {R"({"kind":"raw","body":")" + std::string(100000, '[') + R"("})", Kind::bad_answer,
       "ACE-Step antwortet nicht korrekt: nesting deeper than 64 levels"},
      // Every call's answer is small; one of many MB is refused before it is parsed, while an
      // error page that long is still quoted.
      {R"({"kind":"raw","body":"{\"data\":\")" + std::string(4'300'000, 'x') + R"(\"}"})", Kind::bad_answer,
       "ACE-Step antwortet nicht korrekt: Die Antwort ist größer als 4 MB."},
      {R"({"kind":"http_error","status":500,"body":")" + std::string(4'300'000, 'x') + R"("})", Kind::http_status,
       "ACE-Step HTTP-Fehler: xxxxxxxx"},
  };
  for (const Case& c : cases) {
    engine.fault("health", c.fault);
    const EngineError error = engine_error_of([&] { client.ace_request("GET", "/health", milliseconds(800)); });
    EXPECT_EQ(error.status(), 502) << c.fault.substr(0, 200);
    EXPECT_EQ(error.kind(), c.kind) << c.fault.substr(0, 200);
    EXPECT_EQ(error.detail().rfind(c.detail_start, 0), 0u) << c.fault.substr(0, 200) << " -> " << error.detail();
  }

  engine.fault("health", R"({"kind":"http_error","status":404,"body":{"detail":"Not Found"}})");
  const EngineError missing = engine_error_of([&] { client.ace_request("GET", "/health"); });
  EXPECT_EQ(missing.http_status(), 404);
  EXPECT_EQ(missing.detail(), R"(ACE-Step HTTP-Fehler: {"detail": "Not Found"})");

  // The body is quoted up to 1,200 characters, not bytes.
  engine.fault("health", R"({"kind":"http_error","status":500,"body":")" + [] {
    std::string umlauts;
    for (int i = 0; i < 1500; ++i) umlauts += "\xc3\xa4";
    return umlauts;
  }() + "\"}");
  const EngineError long_body = engine_error_of([&] { client.ace_request("GET", "/health"); });
  EXPECT_EQ(long_body.detail().size(), std::string("ACE-Step HTTP-Fehler: ").size() + 1200 * 2);

  const AceClient nowhere("http://127.0.0.1:" + std::to_string(closed_port()), "");
  const EngineError refused = engine_error_of([&] { nowhere.ace_request("GET", "/health"); });
  EXPECT_EQ(refused.status(), 503);
  EXPECT_EQ(refused.kind(), Kind::refused);
  EXPECT_EQ(refused.detail(), "ACE-Step ist nicht erreichbar (" + nowhere.base_url() +
                                  "). Starte zuerst den ACE-Step-API-Server.");

  // A host name that does not resolve (".invalid" never does) is just as unreachable.
  const AceClient unresolvable("http://studio-engine.invalid:8001", "");
  const EngineError unknown_host = engine_error_of([&] { unresolvable.ace_request("GET", "/health"); });
  EXPECT_EQ(unknown_host.status(), 503);
  EXPECT_EQ(unknown_host.detail(),
            "ACE-Step ist nicht erreichbar (http://studio-engine.invalid:8001). Starte zuerst den ACE-Step-API-Server.");
}

TEST(AceClient, UnwrapsTheEnvelopeOrTakesABareObject) {
  StandinEngine engine;
  const AceClient client(engine.url(), "");
  EXPECT_EQ(client.ace_request("GET", "/health")["status"], "ok");
  engine.fault("health", R"({"kind":"json","body":{"status":"ready","code":200}})");
  EXPECT_EQ(client.ace_request("GET", "/health"), Json({{"status", "ready"}, {"code", 200}}));
  engine.fault("health", R"({"kind":"json","body":{"data":null,"error":"","code":200}})");
  EXPECT_TRUE(client.ace_request("GET", "/health").is_null()) << "an empty error text is no error";
}

TEST(AceClient, SendsTheBearerHeaderOnlyWithAToken) {
  StandinEngine engine("geheim");
  const EngineError refused = engine_error_of([&] { AceClient(engine.url(), "").ace_request("GET", "/health"); });
  EXPECT_EQ(refused.http_status(), 401);
  EXPECT_EQ(AceClient(engine.url(), "geheim").ace_request("GET", "/health")["status"], "ok");

  const Json records = Json::parse(engine.requests());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0]["headers"].contains("authorization"));
  EXPECT_EQ(records[1]["headers"]["authorization"], "Bearer geheim");
}

TEST(AceClient, SendsFormFieldsAndStreamsFiles) {
  StandinEngine engine;
  TempDir dir;
  write_file(dir / "stimme.wav", std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16) + std::string(4000, 'x'));
  const AceClient client(engine.url(), "");
  const Json data = client.ace_request_form(
      "/release_task", {{"prompt", "Melodic Death Metal: Gitarren"}, {"lyrics", "[Verse]\nÜber Berge"}, {"batch_size", "2"}},
      {{"reference_audio", dir / "stimme.wav", "Meine Stimme.wav", "audio/wav"}});
  EXPECT_FALSE(data["task_id"].get<std::string>().empty());

  const Json record = Json::parse(engine.requests()).back();
  EXPECT_EQ(record["path"], "/release_task");
  EXPECT_EQ(record["form"]["lyrics"], "[Verse]\nÜber Berge");
  EXPECT_EQ(record["form"]["batch_size"], "2");
  ASSERT_EQ(record["files"].size(), 1u);
  EXPECT_EQ(record["files"][0]["field"], "reference_audio");
  EXPECT_EQ(record["files"][0]["filename"], "Meine Stimme.wav");
  EXPECT_EQ(record["files"][0]["content_type"], "audio/wav");
  EXPECT_EQ(record["files"][0]["size"], 4016);
}

TEST(EngineAudioAddress, OnlyAddressesOnTheConfiguredEngineAreFetched) {
  const AceClient client("http://127.0.0.1:8001", "");
  const std::string foreign = "Die Audioadresse verweist nicht auf den konfigurierten ACE-Step-Server.";
  const std::string unsafe = "ACE-Step hat eine unsichere Audioadresse zurückgegeben.";
  const std::string invalid = "ACE-Step hat eine ungültige Audioadresse zurückgegeben.";
  struct Case {
    std::string address;
    std::string resolved;  // "" when refused
    std::string refusal = {};
  };
  const std::vector<Case> cases = {
      {"/v1/audio?path=a.mp3", "http://127.0.0.1:8001/v1/audio?path=a.mp3"},
      {"v1/audio?path=a.mp3", "http://127.0.0.1:8001/v1/audio?path=a.mp3"},
      {"http://127.0.0.1:8001/v1/audio?path=a.mp3", "http://127.0.0.1:8001/v1/audio?path=a.mp3"},
      {"HTTP://127.0.0.1:8001/x", "http://127.0.0.1:8001/x"},
      {"http://127.0.1:8001/x", "http://127.0.0.1:8001/x"},
      {"http://127.0.0.2:8001/x", "", foreign},
      {"http://127.0.0.1:8002/x", "", foreign},
      {"http://127.0.0.1/x", "", foreign},
      {"https://127.0.0.1:8001/x", "", foreign},
      {"http://localhost:8001/x", "", foreign},
      {"http://user:pass@127.0.0.1:8001/x", "", unsafe},
      {"http://127.0.0.1:8001/x#teil", "", unsafe},
      {"", "", invalid},
      {"/" + std::string(4096, 'a'), "", invalid},
      // Addresses with a scheme that libcurl cannot read are not paths on the engine.
      {"http://user@127.0.0.\\:8001/x#frag", "", invalid},
      {"http://127.0.0.1:8001 /x", "", invalid},
      {"/v1/audio\r\nX-Injected: 1", "", invalid},
      {std::string("http://127.0.0.1:8001\0//anderswo/x", 34), "", invalid},
  };
  for (const Case& c : cases) {
    if (c.resolved.empty()) {
      const ApiError error = api_error_of([&] { client.audio_address(c.address); });
      EXPECT_EQ(error.status(), 502) << c.address;
      EXPECT_EQ(error.detail(), c.refusal) << c.address;
    } else {
      EXPECT_EQ(client.audio_address(c.address), c.resolved);
    }
  }
  // An engine mounted under a path keeps it; the default port counts as the same origin.
  EXPECT_EQ(AceClient("http://127.0.0.1:8001/engine", "").audio_address("/v1/a.mp3"), "http://127.0.0.1:8001/engine/v1/a.mp3");
  EXPECT_EQ(AceClient("http://localhost", "").audio_address("http://localhost:80/a"), "http://localhost:80/a");
}

// Runs one finished job on the stand-in and returns the address of its first output item.
std::string finished_audio_address(StandinEngine& engine, const AceClient& client) {
  engine.settings(R"({"advance":"per_query","steps":1})");
  const std::string task = client.ace_request_form(
      "/release_task", {{"batch_size", "1"}, {"audio_format", std::string(ENGINE_AUDIO_FORMAT)}, {"audio_duration", "1"}},
      {})["task_id"];
  const Json body = {{"task_id_list", {task}}};
  const Json items = client.ace_request("POST", "/query_result", ENGINE_DEFAULT_TIMEOUT, &body);
  return Json::parse(items[0]["result"].get<std::string>())[0]["file"];
}

TEST(EngineAudioDownload, StoresCompleteFilesOnlyAndSendsTheToken) {
  StandinEngine engine("geheim");
  const AceClient client(engine.url(), "geheim");
  TempDir dir;
  const std::string address = finished_audio_address(engine, client);

  client.download_audio(address, dir / "song.flac");
  EXPECT_GT(fs::file_size(dir / "song.flac"), 1000u);
  EXPECT_EQ(Json::parse(engine.requests()).back()["headers"]["authorization"], "Bearer geheim");

  // A download larger than its limit is refused, the announced length as the bytes that come.
  const ApiError large = api_error_of([&] { client.download_audio(address, dir / "large.flac", DOWNLOAD_TIMEOUT, 1000); });
  EXPECT_EQ(large.detail(), "Generierter Song konnte nicht gespeichert werden: Die Audiodatei von ACE-Step ist größer "
                            "als 1000 Bytes.");
  EXPECT_FALSE(fs::exists(dir / "large.flac"));
  EXPECT_FALSE(fs::exists(dir / "large.flac.part"));

  // A transfer that breaks off or takes too long leaves neither the file nor its partial download
  // behind, and says so in German rather than in libcurl's words.
  const struct {
    std::string settings;
    std::chrono::milliseconds timeout;
    std::string detail;
  } failures[] = {
      {R"({"download":"broken"})", DOWNLOAD_TIMEOUT,
       "Generierter Song konnte nicht gespeichert werden: die Verbindung brach während der Übertragung ab"},
      {R"({"download":"slow","download_seconds":3})", std::chrono::milliseconds(300),
       "Generierter Song konnte nicht gespeichert werden: Zeitlimit überschritten"},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.settings);
    engine.settings(failure.settings);
    const ApiError error = api_error_of([&] { client.download_audio(address, dir / "broken.mp3", failure.timeout); });
    EXPECT_EQ(error.status(), 502);
    EXPECT_EQ(error.detail(), failure.detail);
    EXPECT_FALSE(fs::exists(dir / "broken.mp3"));
    EXPECT_FALSE(fs::exists(dir / "broken.mp3.part"));
  }

  engine.settings(R"({"download":"normal"})");
  const ApiError missing = api_error_of([&] { client.download_audio("/v1/audio?path=fehlt.mp3", dir / "fehlt.mp3"); });
  EXPECT_EQ(missing.detail(), "Generierter Song konnte nicht gespeichert werden: HTTP 404");
  EXPECT_FALSE(fs::exists(dir / "fehlt.mp3.part"));
}

// A server that answers every connection with a redirect to the stand-in engine.
class RedirectServer {
 public:
  explicit RedirectServer(const std::string& location) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, location] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      (void)::read(client, buffer, sizeof buffer);
      const std::string answer = "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
      (void)::write(client, answer.data(), answer.size());
      ::close(client);
    });
  }
  ~RedirectServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(EngineAudioDownload, NeverFollowsARedirect) {
  StandinEngine engine;
  const AceClient engine_client(engine.url(), "");
  const std::string target = engine.url() + finished_audio_address(engine, engine_client);
  const std::size_t requests_before = Json::parse(engine.requests()).size();

  RedirectServer redirect(target);
  const AceClient client("http://127.0.0.1:" + std::to_string(redirect.port()), "token");
  TempDir dir;
  const ApiError error = api_error_of([&] { client.download_audio("/v1/audio?path=x.mp3", dir / "x.mp3"); });
  EXPECT_EQ(error.detail(), "Generierter Song konnte nicht gespeichert werden: HTTP 302");
  EXPECT_FALSE(fs::exists(dir / "x.mp3"));
  EXPECT_EQ(Json::parse(engine.requests()).size(), requests_before) << "the redirect target was contacted";
}

}  // namespace
}  // namespace studio::testing
