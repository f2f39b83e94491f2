/*
 * Builds requests as raw bytes, sends them over an IPv4 loopback socket and parses the answer. A
 * request assembled by request() goes through send_raw(), which opens a connection, sends the
 * bytes and reads one response. Within a connection, the reading methods share buffer_: fill()
 * appends whatever the socket delivers, while read_line() and read_exactly() take bytes off its
 * front. Bytes received beyond one answer therefore stay there for the next read, and
 * closed_by_server() has to look at the buffer before the socket.
 */
#include "tests/support/raw_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace studio::testing {

namespace {

// The size test comes first because std::equal takes its length from `a` alone and would run past
// a shorter `b`. The casts matter too: std::tolower is undefined for negative char values other
// than EOF.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The result is a view into the caller's text, so it must be copied before that text changes.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("raw HTTP client: " + what); }

}  // namespace

// An absent header and one with an empty value both give ""; header_count() tells them apart.
std::string RawResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return {};
}

std::size_t RawResponse::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& entry) { return same_name(entry.first, name); }));
}

std::vector<std::string> RawResponse::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) values.push_back(value);
  }
  return values;
}

RawConnection::RawConnection(int port, std::chrono::milliseconds timeout, std::string_view source_address)
    : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A constructor that throws never gets its destructor run, so each later failure path here
  // closes fd_ itself before calling fail().
  if (fd_ < 0) fail(std::string("socket: ") + std::strerror(errno));
  if (!source_address.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    const std::string text(source_address);
    if (::inet_pton(AF_INET, text.c_str(), &source.sin_addr) != 1) {
      ::close(fd_);
      fail("not an IPv4 address: " + text);
    }
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof(source)) != 0) {
      // The error text is taken before close(), which may overwrite errno.
      const std::string error = std::strerror(errno);
      ::close(fd_);
      fail("bind to " + text + ": " + error);
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const std::string error = std::strerror(errno);
    ::close(fd_);
    fail("connect to port " + std::to_string(port) + ": " + error);
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // could end the test process. A send may accept only part of the bytes, hence the loop.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      fail(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::size_t RawConnection::send_until_answered(std::string_view bytes) { return send_until_answered(bytes, 1); }

std::size_t RawConnection::send_until_answered(std::string_view piece, std::size_t times) {
  // An empty piece gives length 0, so the loop is skipped and the modulo below never divides by
  // zero.
  const std::size_t length = piece.size() * times;
  std::size_t total = 0;
  while (total < length) {
    pollfd waiting{fd_, POLLIN | POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(timeout_.count()));
    if (ready == 0) fail("the server neither read nor answered within " + std::to_string(timeout_.count()) + " ms");
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail(std::string("poll: ") + std::strerror(errno));
    }
    // Checked before writing, so an answer or a close stops the sending even while the socket
    // still accepts bytes.
    if ((waiting.revents & (POLLIN | POLLHUP | POLLERR)) != 0) break;
    // Resumes inside the piece after a partial send: with a 4-byte piece and 6 bytes sent, the
    // offset is 2 and the next send offers the last 2 bytes.
    const std::size_t offset = total % piece.size();
    // Writable does not mean there is room for the whole remainder; without MSG_DONTWAIT the send
    // could block beyond the poll time-out.
    const ssize_t sent = ::send(fd_, piece.data() + offset, piece.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // The server can close between poll and send; that counts as the end of sending, not as a
      // failure.
      if (errno == EPIPE || errno == ECONNRESET) break;
      fail(std::string("send: ") + std::strerror(errno));
    }
    total += static_cast<std::size_t>(sent);
  }
  // Counts bytes the kernel accepted, which may be more than the server has read.
  return total;
}

// The time-out applies to each wait for more bytes, not to a whole answer. A reset is reported
// like an orderly end of stream.
bool RawConnection::fill() {
  pollfd waiting{fd_, POLLIN, 0};
  const int ready = ::poll(&waiting, 1, static_cast<int>(timeout_.count()));
  if (ready == 0) fail("no answer within " + std::to_string(timeout_.count()) + " ms");
  if (ready < 0) fail(std::string("poll: ") + std::strerror(errno));
  char chunk[16384];
  const ssize_t received = ::recv(fd_, chunk, sizeof(chunk), 0);
  if (received < 0) {
    if (errno == ECONNRESET) return false;
    fail(std::string("recv: ") + std::strerror(errno));
  }
  buffer_.append(chunk, static_cast<std::size_t>(received));
  return received > 0;
}

std::string RawConnection::read_line() {
  std::size_t end;
  while ((end = buffer_.find("\r\n")) == std::string::npos) {
    if (!fill()) fail("connection closed inside the header");
  }
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 2);
  return line;
}

std::string RawConnection::read_exactly(std::size_t count) {
  while (buffer_.size() < count) {
    if (!fill()) fail("connection closed inside the body");
  }
  std::string bytes = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return bytes;
}

RawResponse RawConnection::read_response(bool head_request) {
  RawResponse response;
  const std::string status_line = read_line();
  // "HTTP/1.1 404 Not Found"
  const std::size_t first_space = status_line.find(' ');
  if (status_line.rfind("HTTP/", 0) != 0 || first_space == std::string::npos) fail("bad status line: " + status_line);
  const std::size_t second_space = status_line.find(' ', first_space + 1);
  // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so this takes 3 characters from 9:
  // "404". Without a second space the count is huge, substr stops at the end of the line, and the
  // reason stays empty.
  response.status = std::stoi(status_line.substr(first_space + 1, second_space - first_space - 1));
  if (second_space != std::string::npos) response.reason = status_line.substr(second_space + 1);

  for (std::string line = read_line(); !line.empty(); line = read_line()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) fail("bad header line: " + line);
    response.headers.emplace_back(std::string(trim(std::string_view(line).substr(0, colon))),
                                  std::string(trim(std::string_view(line).substr(colon + 1))));
  }

  // These answers may carry a Content-Length yet send no body, so reading one would wait for bytes
  // that never come. A 1xx answer is returned by itself; the next call reads the one after it.
  const bool no_body = head_request || response.status / 100 == 1 || response.status == 204 || response.status == 304;
  if (no_body) return response;
  if (same_name(response.header("Transfer-Encoding"), "chunked")) {
    while (true) {
      // Chunk sizes are hexadecimal: "1a" means 26 bytes. Parsing stops at the first non-hex
      // character, so an extension after ";" is ignored.
      const std::size_t size = std::stoul(read_line(), nullptr, 16);
      if (size == 0) {
        // Trailer lines after the last chunk are dropped, up to and including the blank line.
        while (!read_line().empty()) {
        }
        break;
      }
      response.body += read_exactly(size);
      // Consumes the line break that follows the chunk data, so the next read starts at a size
      // line.
      read_line();
    }
  } else if (response.header_count("Content-Length") > 0) {
    response.body = read_exactly(std::stoul(response.header("Content-Length")));
  } else {
    // With neither chunking nor a length, the body runs until the connection ends.
    while (fill()) {
    }
    response.body = std::move(buffer_);
    buffer_.clear();
  }
  return response;
}

bool RawConnection::closed_by_server(std::chrono::milliseconds wait) {
  // Bytes already buffered mean the server sent more than the answer that was read.
  if (!buffer_.empty()) return false;
  pollfd waiting{fd_, POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte;
  // Peeking leaves a received byte in the socket for a later read.
  const ssize_t received = ::recv(fd_, &byte, 1, MSG_PEEK);
  return received == 0 || (received < 0 && errno == ECONNRESET);
}

RawResponse send_raw(int port, std::string_view bytes, bool head_request, std::string_view source_address) {
  RawConnection connection(port, std::chrono::seconds(10), source_address);
  connection.send(bytes);
  return connection.read_response(head_request);
}

RawResponse request(int port, std::string_view method, std::string_view path, const HeaderList& headers,
                    std::string_view body, std::string_view source_address) {
  const auto has = [&](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& entry) { return same_name(entry.first, name); });
  };
  std::string bytes = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  if (!has("Host")) bytes += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
  const bool body_method = method == "POST" || method == "PUT" || method == "PATCH";
  // An empty POST thus gets "Content-Length: 0", while a length given by the test is sent
  // unchanged even if it does not match the body.
  if ((!body.empty() || body_method) && !has("Content-Length") && !has("Transfer-Encoding")) {
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (!has("Connection")) bytes += "Connection: close\r\n";
  bytes += "\r\n";
  bytes += body;
  return send_raw(port, bytes, method == "HEAD", source_address);
}

}  // namespace studio::testing
