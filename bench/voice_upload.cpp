// A 200 MB voice upload (POST /api/voices, a multipart form as the browser sends it) to the server
// binary of the product tree, signed in, next to a floor: a program on loopback that reads the same
// request and writes its body to a file in 1 MiB writes, then answers. Both get the same bytes from
// the same client; the ratio is the floor's time over the server's (1 = as fast as the floor). Also
// prints how far the upload raises the server's peak resident size (VmHWM, reset through
// clear_refs before the request).
// Usage: build/dev/bench/bench_voice_upload [megabytes, default 200]

#include "bench/library_fixture.h"
#include "bench/process_memory.h"
#include "tests/support/raw_http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using studio::testing::HeaderList;

constexpr int ROUNDS = 3;
constexpr char BOUNDARY[] = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

// The form the interface sends: name, consent and a WAV file of `bytes` bytes of noise.
std::string voice_form(std::size_t bytes) {
  std::string audio = "RIFF____WAVEfmt ";
  std::mt19937_64 random(7);
  audio.resize(bytes);
  for (std::size_t i = 16; i + 8 <= bytes; i += 8) {
    const auto value = random();
    std::memcpy(audio.data() + i, &value, 8);
  }
  const std::string dashes = std::string("--") + BOUNDARY;
  return dashes + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nBench\r\n" + dashes +
         "\r\nContent-Disposition: form-data; name=\"consent\"\r\n\r\ntrue\r\n" + dashes +
         "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"stimme.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
         audio + "\r\n" + dashes + "--\r\n";
}

// The floor: answers one request per connection after writing its body (Content-Length bytes) to
// `target` in 1 MiB writes.
class WriteToDiskServer {
 public:
  explicit WriteToDiskServer(fs::path target) : target_(std::move(target)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the floor cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~WriteToDiskServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    std::vector<char> buffer(1024 * 1024);
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      std::size_t body_start = std::string::npos;
      while (body_start == std::string::npos) {
        const ssize_t got = ::read(client, buffer.data(), buffer.size());
        if (got <= 0) break;
        head.append(buffer.data(), static_cast<std::size_t>(got));
        body_start = head.find("\r\n\r\n");
      }
      const std::size_t length_at = head.find("Content-Length: ");
      const std::size_t length = std::strtoull(head.c_str() + length_at + 16, nullptr, 10);
      const int file = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      std::size_t written = head.size() - body_start - 4;
      if (::write(file, head.data() + body_start + 4, written) < 0) written = length;
      while (written < length) {
        const ssize_t got = ::read(client, buffer.data(), std::min(buffer.size(), length - written));
        if (got <= 0 || ::write(file, buffer.data(), static_cast<std::size_t>(got)) != got) break;
        written += static_cast<std::size_t>(got);
      }
      ::close(file);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";
      if (::write(client, answer.data(), answer.size()) < 0) written = 0;
      ::close(client);
    }
  }

  fs::path target_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const std::string form = voice_form(megabytes * 1'000'000);
  bench::LibraryServer server(0);
  const pid_t pid = server.pid();
  const int port = server.process->port();
  const HeaderList headers = {{"Origin", "http://127.0.0.1:" + std::to_string(port)},
                              {"Cookie", "zivurerored_session=" + server.client->cookie()},
                              {"Content-Type", std::string("multipart/form-data; boundary=") + BOUNDARY}};
  WriteToDiskServer floor(server.root.data_dir() / "floor-upload.bin");

  std::vector<double> server_s;
  std::vector<double> floor_s;
  long increase_kb = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    const long before_kb = bench::reset_peak(pid) ? bench::status_kb(pid, "VmRSS") : bench::status_kb(pid, "VmHWM");
    auto start = Clock::now();
    const auto answer = studio::testing::request(port, "POST", "/api/voices", headers, form);
    server_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    increase_kb = std::max(increase_kb, bench::status_kb(pid, "VmHWM") - before_kb);
    if (answer.status != 200) throw std::runtime_error("POST /api/voices answered " + std::to_string(answer.status) + ": " + answer.body);
    const std::string id = nlohmann::json::parse(answer.body).at("id");
    if (server.client->send("DELETE", "/api/voices/" + id).status != 200) throw std::runtime_error("cannot delete the voice");

    start = Clock::now();
    if (studio::testing::request(floor.port(), "POST", "/api/voices", headers, form).status != 200) {
      throw std::runtime_error("the floor failed");
    }
    floor_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double server_time = median(server_s);
  const double floor_time = median(floor_s);
  std::printf("POST /api/voices with a %zu MB WAV file, signed in, median of %d rounds\n", megabytes, ROUNDS);
  std::printf("  studio server     : %6.3f s\n", server_time);
  std::printf("  write-to-disk floor: %6.3f s\n", floor_time);
  std::printf("  speed ratio studio/floor: %.2f (goal >= 0.4)\n", floor_time / server_time);
  std::printf("  peak resident increase during an upload: %.1f MB (goal <= 16 MB)\n", static_cast<double>(increase_kb) / 1e3);
  return 0;
}
