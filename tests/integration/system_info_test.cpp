// The system information and the log files: the compatibility table with stand-ins for the host
// (kernel version file, graphics devices, rocm-smi, the engine's interpreter), probes that hang,
// and logs served from the fixed table.

#include "core/config.h"
#include "http/router.h"
#include "http/test_server.h"
#include "system/system_info.h"
#include "system/utf8_repair.h"
#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace studio::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

void write_script(const fs::path& file, const std::string& body) {
  write_file(file, "#!/bin/sh\n" + body + "\n");
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A configuration in a temporary root whose outside facts point at stand-ins in `bin` and `host`.
class HostFixture : public ::testing::Test {
 protected:
  HostFixture() {
    config_ = load_config(temp_.path() / "root", {{"ZIVURERORED_DATA_DIR", (temp_ / "data").string()},
                                                  {"ZIVURERORED_LOG_DIR", (temp_ / "logs").string()},
                                                  {"ZIVURERORED_ENGINE_DIR", (temp_ / "engine").string()},
                                                  {"ZIVURERORED_PYTHON", (temp_ / "bin" / "python").string()}});
    fs::create_directories(temp_ / "bin");
    config_.search_path = (temp_ / "bin").string();
    config_.proc_version_file = temp_ / "host" / "version";
    config_.drm_class_dir = temp_ / "host" / "drm";
  }

  const CompatibilityRow& row(const std::vector<CompatibilityRow>& rows, const std::string& name) {
    for (const auto& r : rows) {
      if (r.name == name) return r;
    }
    throw std::runtime_error("no row " + name);
  }

  TempDir temp_;
  Config config_;
};

TEST(SystemInfoText, LineByLineMatchers) {
  EXPECT_TRUE(wsl_version_matches("WSL version: 2.4.13.0"));
  EXPECT_TRUE(wsl_version_matches("wsl VERSION: 2.0"));
  EXPECT_FALSE(wsl_version_matches("1.2.5"));
  EXPECT_FALSE(wsl_version_matches("nicht übermittelt"));

  EXPECT_EQ(rocm_build_of("2.5.1+rocm6.2"), "6.2");
  EXPECT_EQ(rocm_build_of("2.7.0+ROCM6.4.1"), "6.4.1");
  EXPECT_EQ(rocm_build_of("2.5.1+cu121"), "");

  const struct {
    std::string output;
    std::optional<std::string> name;
  } smi[] = {
      {"==== ROCm System Management Interface ====\nCard series:\t\tAMD Radeon RX 7900 XTX\n", "AMD Radeon RX 7900 XTX"},
      // The "GPU[n] ... :" marker ends at the first colon, as the pattern's lazy match does.
      {"GPU[0]\t\t: Card Series: \tNavi 31\n", "Card Series: \tNavi 31"},
      {"GPU product name:   Radeon 780M  \n", "Radeon 780M"},
      {"ERROR: no devices\n", std::nullopt},
      {"Product Name:\n", std::nullopt},
      {"Product Name:\r\n\n   Navi 31 \nGPU[1]: x\n", "Navi 31"},
  };
  for (const auto& c : smi) EXPECT_EQ(gpu_name_from_rocm_smi(c.output), c.name) << c.output;

  EXPECT_EQ(gpu_name_from_engine_log("start\nDetected GPU: AMD Radeon RX 6800\r\nx ROCm GPU detected: amd radeon 780M \nDetected GPU: NVIDIA\n"),
            "amd radeon 780M");
  EXPECT_EQ(gpu_name_from_engine_log("Detected GPU: NVIDIA RTX\n"), std::nullopt);
}

TEST(SystemInfoText, Utf8RepairCarriesSequencesAcrossPieces) {
  // é, a broken three-byte sequence, a stray 0xFF, an overlong form, a surrogate, a four-byte note.
  const std::string bytes = "a\xC3\xA9" "b\xE2\x82" "c\xFF\xC0\xAF\xED\xA0\x80" "d\xF0\x9F\x8E\xB5";
  const std::string expected = "a\xC3\xA9" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "d\xF0\x9F\x8E\xB5";
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    Utf8Repair repair;
    std::string out = repair.feed(std::string_view(bytes).substr(0, cut));
    out += repair.feed(std::string_view(bytes).substr(cut), true);
    EXPECT_EQ(out, expected) << "cut at " << cut;
  }
  Utf8Repair unfinished;
  EXPECT_EQ(unfinished.feed("x\xF0\x9F"), "x");
  EXPECT_EQ(unfinished.feed("", true), "\xEF\xBF\xBD");
}

TEST_F(HostFixture, StandInsGiveThePositiveRows) {
  write_file(config_.proc_version_file, "Linux version 5.15.167.4-microsoft-standard-WSL2 (root@host)\n");
  config_.wsl_version = "WSL version: 2.4.13.0";
  config_.wsl_distro = "Velmarant-ROCm";
  config_.host_os = "Windows 11 Pro 24H2";
  config_.host_arch = "AMD64";
  write_script(temp_ / "bin" / "rocm-smi", "echo '========'; echo 'Card series:    AMD Radeon RX 7900 XTX'");
  write_script(temp_ / "bin" / "python",
               "printf '3.12.3\\n" + (temp_ / "venv").string() + "\\n/usr\\n2.5.1+rocm6.2\\n'");
  write_script(temp_ / "bin" / "ffmpeg", "echo 'ffmpeg version 6.1.1 Copyright'; echo second");
  write_file(config_.engine_dir / "acestep" / "api_server.py", "");

  const auto rows = system_compatibility(config_);
  ASSERT_EQ(rows.size(), 7u);
  const std::vector<std::string> names{"Windows", "WSL 2", "Python", "AMD ROCm / PyTorch", "AMD-Grafikkarte", "ACE-Step 1.5", "FFmpeg"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(rows[i].name, names[i]);
    EXPECT_TRUE(rows[i].ok) << rows[i].name << ": " << rows[i].available;
  }
  EXPECT_EQ(rows[0].available, "Windows 11 Pro 24H2 · AMD64");
  EXPECT_EQ(rows[1].available, "WSL erkannt · ZivurErored-ROCm · WSL version: 2.4.13.0");
  EXPECT_EQ(rows[2].available, "Python 3.12.3 · " + (temp_ / "venv").string());
  EXPECT_EQ(rows[3].available, "Torch 2.5.1+rocm6.2 · ROCm 6.2");
  EXPECT_EQ(rows[4].available, "AMD Radeon RX 7900 XTX");
  EXPECT_EQ(rows[5].available, config_.engine_dir.string());
  EXPECT_EQ(rows[6].available, "ffmpeg version 6.1.1 Copyright");
}

TEST_F(HostFixture, GpuSourcesInTurn) {
  // No rocm-smi: the DRM folder; without an AMD card there: the engine log; else nothing.
  write_file(config_.drm_class_dir / "card0" / "device" / "vendor", "0x10de\n");
  EXPECT_EQ(row(system_compatibility(config_), "AMD-Grafikkarte").available, "nicht erkannt");
  write_file(config_.log_dir / "acestep-api.log", "Detected GPU: AMD Radeon PRO W7800\n");
  EXPECT_EQ(row(system_compatibility(config_), "AMD-Grafikkarte").available, "AMD Radeon PRO W7800");
  write_file(config_.drm_class_dir / "card1" / "device" / "vendor", " 0X1002\n");
  EXPECT_EQ(row(system_compatibility(config_), "AMD-Grafikkarte").available, "AMD-GPU über WSL/ROCm erkannt");
}

TEST_F(HostFixture, HangingProbesFallBackWithinTheBudget) {
  for (const char* tool : {"rocm-smi", "python", "ffmpeg"}) write_script(temp_ / "bin" / tool, "exec sleep 60");
  const auto started = std::chrono::steady_clock::now();
  const auto rows = system_compatibility(config_);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(8));  // the probes run side by side: about 5 s, not 13 s
  EXPECT_EQ(row(rows, "AMD-Grafikkarte").available, "nicht erkannt");
  EXPECT_FALSE(row(rows, "Python").ok);
  EXPECT_FALSE(row(rows, "AMD ROCm / PyTorch").ok);
  EXPECT_EQ(row(rows, "FFmpeg").available, (temp_ / "bin" / "ffmpeg").string());
}

// The log routes alone, on an in-process server.
class LogRoutes : public HostFixture {
 protected:
  Router make_router() {
    Router router;
    register_system_routes(router, config_);
    return router;
  }
};

TEST_F(LogRoutes, UnknownAndMissingLogs) {
  TestServer server(make_router());
  for (const std::string path : {"/api/system/logs/passwd", "/api/system/logs/../../etc/passwd",
                                 "/api/system/logs/%2E%2E%2Fetc%2Fpasswd"}) {
    const RawResponse answer = request(server.port(), "GET", path);
    EXPECT_EQ(answer.status, 404) << path;
  }
  EXPECT_EQ(request(server.port(), "GET", "/api/system/logs/passwd").body,
            R"({"detail":"Unbekannte Protokolldatei."})");
  const RawResponse missing = request(server.port(), "GET", "/api/system/logs/generation-errors");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body,
            R"({"detail":"Protokolldatei ist noch nicht vorhanden oder fuer ZivurErored nicht lesbar: generation-errors.log"})");
}

TEST_F(LogRoutes, ServesTheLogAsRepairedTextAcrossPieceBorders) {
  // The two bytes of "é" straddle the 64 KiB piece border; a stray 0xFF follows.
  std::string bytes(64 * 1024 - 1, 'a');
  bytes += "\xC3\xA9 Ende \xFF.";
  write_file(config_.log_dir / "start-wsl.log", bytes);
  TestServer server(make_router());
  const RawResponse answer = request(server.port(), "GET", "/api/system/logs/start-wsl");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answer.header("Content-Disposition"), R"(inline; filename="start-wsl.log")");
  EXPECT_EQ(answer.body, std::string(64 * 1024 - 1, 'a') + "\xC3\xA9 Ende \xEF\xBF\xBD.");
}

TEST_F(LogRoutes, CandidatesAreTriedInOrder) {
  write_file(config_.host_log_dir / "vocal-fx-install.log", "vom Windows-Ordner\n");
  write_file(config_.host_log_dir / "generation-errors.log", "Windows\n");
  write_file(config_.data_dir / "logs" / "generation-errors.log", "Daten\n");
  const Json info = system_info(config_);
  std::map<std::string, Json> entries;
  for (const auto& entry : info.at("logs")) entries[entry.at("key")] = entry;
  ASSERT_EQ(entries.size(), 12u);
  EXPECT_EQ(entries["vocal-fx-install"].at("available"), true);
  EXPECT_EQ(entries["vocal-fx-install"].at("filename"), "vocal-fx-install.log");
  EXPECT_EQ(entries["vocal-fx-install"].at("url"), "/api/system/logs/vocal-fx-install");
  EXPECT_EQ(entries["start-wsl"].at("available"), false);
  EXPECT_TRUE(entries["start-wsl"].at("url").is_null());
  // The installer log of the sound effects is created on the Linux side when none exists.
  EXPECT_EQ(entries["moss-install"].at("available"), true);
  struct stat st{};
  ASSERT_EQ(::stat((config_.log_dir / "moss-install.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);

  TestServer server(make_router());
  EXPECT_EQ(request(server.port(), "GET", "/api/system/logs/vocal-fx-install").body, "vom Windows-Ordner\n");
  EXPECT_EQ(request(server.port(), "GET", "/api/system/logs/generation-errors").body, "Daten\n");
}

// A log that is a link (to a file of another account, say) or no regular file is never served, nor
// followed when the sound-effect installer's log is created, and the next candidate is used.
TEST_F(LogRoutes, LinksAndSpecialFilesAreNeverServed) {
  const fs::path secret = temp_ / "secret" / "shadow";
  write_file(secret, "root:geheim\n");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(config_.log_dir);
  fs::create_symlink(secret, config_.log_dir / "acestep-api.log");
  ASSERT_EQ(::mkfifo((config_.log_dir / "start-wsl.log").c_str(), 0644), 0);
  fs::create_symlink(secret, config_.log_dir / "moss-install.log");
  // The first candidate of the generation errors is a link; the second one is served.
  fs::create_symlink(secret, config_.log_dir / "generation-errors.log");
  write_file(config_.data_dir / "logs" / "generation-errors.log", "echt\n");

  TestServer server(make_router());
  for (const std::string key : {"acestep-api", "start-wsl", "moss-install"}) {
    SCOPED_TRACE(key);
    const RawResponse answer = request(server.port(), "GET", "/api/system/logs/" + key);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body.find("geheim"), std::string::npos);
    EXPECT_NE(answer.body.find("nicht vorhanden oder fuer ZivurErored nicht lesbar"), std::string::npos) << answer.body;
  }
  EXPECT_EQ(request(server.port(), "GET", "/api/system/logs/generation-errors").body, "echt\n");
  // The link's target keeps its mode: the installer log was not made through it.
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const Json info = system_info(config_);
  std::map<std::string, Json> entries;
  for (const auto& entry : info.at("logs")) entries[entry.at("key")] = entry;
  EXPECT_EQ(entries["acestep-api"].at("available"), false);
  EXPECT_EQ(entries["moss-install"].at("available"), false);
}

// The real server on this machine, without stand-ins: what it honestly reports here.
TEST(SystemInfoServer, ReportsThisMachine) {
  ProjectRoot root;
  StudioProcess server(root);
  StudioClient client(server.port());
  ASSERT_EQ(client.register_profile("anna").status, 200);
  const RawResponse answer = client.get("/api/system-info");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json info = Json::parse(answer.body);
  EXPECT_EQ(info.at("linux_log_path"), root.log_dir().string());
  EXPECT_EQ(info.at("install_path"), root.root().string());
  EXPECT_EQ(info.at("windows_log_path"), (root.root() / "logs").string());
  const Json& rows = info.at("compatibility");
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].at("available"), "Windows-Host nicht vom Launcher gemeldet · unbekannt");
  EXPECT_EQ(rows[0].at("ok"), false);
  EXPECT_TRUE(rows[1].at("available").get<std::string>().starts_with("WSL nicht eindeutig erkannt · "));
  EXPECT_EQ(rows[4].at("available"), "nicht erkannt");
  EXPECT_TRUE(rows[6].at("available").get<std::string>().starts_with("ffmpeg version ")) << rows[6];
  EXPECT_EQ(rows[6].at("ok"), true);
  const Json& logs = info.at("logs");
  ASSERT_EQ(logs.size(), 12u);
  EXPECT_EQ(logs[0].at("key"), "launcher-exe");
  EXPECT_EQ(logs[6].at("label"), "Songgenerierung – Fehlerdiagnose");
  EXPECT_EQ(logs[11].at("key"), "sfx-install-legacy");
}

// Peak resident memory of a process in KiB (VmHWM), or -1.
long peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Sends a GET with `cookie` and counts the answer's bytes without keeping them.
std::uint64_t download_size(int port, const std::string& path, const std::string& cookie) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect");
  }
  const std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nCookie: zivurerored_session=" + cookie + "\r\nConnection: close\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::uint64_t total = 0;
  char buffer[65536];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) total += static_cast<std::uint64_t>(got);
  ::close(fd);
  return total;
}

TEST(SystemInfoServer, StreamsALargeLogWithoutHoldingIt) {
  ProjectRoot root;
  constexpr std::uint64_t LOG_BYTES = 384ULL * 1024 * 1024;
  fs::create_directories(root.log_dir());
  {
    std::ofstream(root.log_dir() / "acestep-api.log").put('x');
  }
  fs::resize_file(root.log_dir() / "acestep-api.log", LOG_BYTES);  // sparse: costs no disk
  // A sanitizer build keeps freed memory in quarantine (256 MiB by default) and its allocator does
  // not hand pages back, so every piece sent would count; a small quarantine keeps the figure about
  // what the server holds. Builds without sanitizers ignore the setting.
  StudioProcess server(root, {{"ASAN_OPTIONS", "quarantine_size_mb=4"}});
  StudioClient client(server.port());
  ASSERT_EQ(client.register_profile("anna").status, 200);
  EXPECT_GT(download_size(server.port(), "/api/system/logs/acestep-api", client.cookie()), LOG_BYTES);
  // Holding the log whole would take at least its size (384 MiB); streaming stays far below it. The
  // bound leaves room for what a sanitizer build itself holds (about 150 MiB for the whole server).
  const long peak = peak_resident_kib(server.pid());
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 256L * 1024) << "peak resident memory in KiB";
}

}  // namespace
}  // namespace studio::testing
