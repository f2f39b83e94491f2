// The only translation unit that includes httplib.h (it takes about 15 s to compile).

#include "http/http_server.h"

#include "http/connection_gate.h"
#include "http/error_mapper.h"
#include "http/multipart_reader.h"

// Limits that hold before any of our code sees a request. A request line above the URI limit gets
// 414; a header line above the header limit, more headers than the count, or a head above
// HEAD_MAX_BYTES below gets 431. A line above the line limit ends the reading at once (a request
// line that long is closed without an answer). poll() instead of select(), which cannot watch
// descriptors above 1023. A backlog for bursts of new connections.
#define CPPHTTPLIB_USE_POLL
#define CPPHTTPLIB_REQUEST_URI_MAX_LENGTH 8192
#define CPPHTTPLIB_HEADER_MAX_LENGTH 8192
#define CPPHTTPLIB_HEADER_MAX_COUNT 100
#define CPPHTTPLIB_MAX_LINE_LENGTH 16384
#define CPPHTTPLIB_LISTEN_BACKLOG 512
// Bodies are read in pieces of this size: with 64 KiB a 200 MB upload runs at 0.91–0.97 of a plain
// write to disk, with the default 16 KiB at 0.88 (bench_voice_upload).
#define CPPHTTPLIB_RECV_BUFSIZ size_t(65536u)
#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace studio {

namespace {

using LibraryResult = httplib::Server::HandlerResponse;

// Marks an httplib::Response as already made by us, so that the library's error handler, which it
// calls for every answer with status >= 400, leaves it alone. The reason phrase is free for this:
// the library writes the standard phrase of the status and never this field.
constexpr const char* ANSWERED_HERE = "studio";
// No browser sends a head near this (nginx's default total is 32 KiB).
constexpr std::size_t HEAD_MAX_BYTES = 64 * 1024;
constexpr std::size_t HEADER_COUNT_MAX = CPPHTTPLIB_HEADER_MAX_COUNT;
constexpr std::size_t HEADER_LINE_MAX = CPPHTTPLIB_HEADER_MAX_LENGTH;
// Every open connection holds a descriptor while it waits in the gate.
constexpr rlim_t DESCRIPTORS_WANTED = 65536;

// Pseudo-headers that the library adds to the request itself. They are not the client's, and a
// client could send headers of the same names to forge them, so the server drops them all and
// takes the peer from the socket.
bool is_library_header(const std::string& name) {
  return header_name_equal(name, "REMOTE_ADDR") || header_name_equal(name, "REMOTE_PORT") ||
         header_name_equal(name, "LOCAL_ADDR") || header_name_equal(name, "LOCAL_PORT");
}

// Headers whose value only the transport can know; a route or hook setting them would break the
// framing of the answer.
bool is_framing_header(const std::string& name) {
  return header_name_equal(name, "Content-Length") || header_name_equal(name, "Transfer-Encoding") ||
         header_name_equal(name, "Connection") || header_name_equal(name, "Keep-Alive");
}

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The header fields of the request being served on this thread as they were sent, once its head
// has been parsed; nullptr before (the library's error answers for heads it could not read).
const HeaderFields* fields_in_progress();

Request request_from(const httplib::Request& req) {
  Request request;
  request.method = req.method;
  request.path = req.path;
  // The query is parsed from the request target, not taken from req.params, which the library
  // also fills with the fields of url-encoded form bodies.
  const std::size_t question = req.target.find('?');
  if (question != std::string::npos) {
    httplib::Params params;
    httplib::detail::parse_query_text(req.target.substr(question + 1), params);
    for (auto& [name, value] : params) request.query.emplace(name, value);
  }
  // The library keeps headers unordered and decoded; the recorded fields keep both as sent.
  const auto add_header = [&request](const std::string& name, const std::string& value) {
    if (!is_library_header(name)) request.headers.add(name, value);
  };
  if (const HeaderFields* fields = fields_in_progress()) {
    for (const auto& [name, value] : *fields) add_header(name, value);
  } else {
    for (const auto& [name, value] : req.headers) add_header(name, value);
  }
  request.peer_address = req.remote_addr;
  request.peer_port = req.remote_port;
  return request;
}

// Streams a file answer. The library asks for the one range that settle_ranges() left (or the
// whole file); each piece is read with pread, so memory stays flat whatever the file's size.
void write_file_body(const std::shared_ptr<const OpenFile>& file, const std::string& content_type,
                     httplib::Response& res) {
  static constexpr std::size_t PIECE = 64 * 1024;
  res.set_content_provider(
      static_cast<std::size_t>(file->size), content_type,
      [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::array<char, PIECE> buffer{};
        const std::size_t wanted = std::min(length, PIECE);
        const ssize_t got = ::pread(file->fd, buffer.data(), wanted, static_cast<off_t>(offset));
        // A file that shrank while it was being sent ends the connection rather than the answer
        // silently carrying fewer bytes than announced.
        if (got <= 0) return false;
        return sink.write(buffer.data(), static_cast<std::size_t>(got));
      });
}

// How a file answer meets the client's byte ranges (RFC 9110, section 14).
enum class RangeOutcome { whole_file, one_part, not_satisfiable };

// Turns the ranges that the library parsed from the Range header into what it can send for a
// file of `size` bytes (RFC 9110, section 14.1.2): a range that starts inside the file is clamped to
// its last byte, and a suffix range longer than the file covers the whole file (the library answers
// that with 416). One range that fits becomes one_part with `ranges` holding that range as first
// and last byte. Several ranges are answered with the whole file, which the standard allows: the
// library refuses overlapping or unordered ones, and its multipart form of them announces a wrong
// total size for streamed bodies. An empty range specification ("bytes=-") is invalid, and the
// header is then ignored.
RangeOutcome settle_ranges(httplib::Ranges& ranges, std::uint64_t size) {
  if (ranges.empty()) return RangeOutcome::whole_file;
  std::optional<httplib::Range> fitting;
  for (const auto& [first, last] : ranges) {
    if (first < 0 && last < 0) {
      ranges.clear();
      return RangeOutcome::whole_file;
    }
    if (fitting) continue;
    if (first < 0) {
      // The last `last` bytes; "-0" names none.
      if (last == 0 || size == 0) continue;
      const std::uint64_t count = std::min(static_cast<std::uint64_t>(last), size);
      fitting = httplib::Range{static_cast<ssize_t>(size - count), static_cast<ssize_t>(size - 1)};
    } else if (static_cast<std::uint64_t>(first) < size) {
      const std::uint64_t end = last < 0 ? size - 1 : std::min(static_cast<std::uint64_t>(last), size - 1);
      fitting = httplib::Range{first, static_cast<ssize_t>(end)};
    }
  }
  const bool several = ranges.size() > 1;
  ranges.clear();
  if (!fitting) return RangeOutcome::not_satisfiable;
  if (several) return RangeOutcome::whole_file;
  ranges.push_back(*fitting);
  return RangeOutcome::one_part;
}

Response range_not_satisfiable(std::uint64_t size) {
  Response response = Response::detail(416, "Der angefragte Bereich liegt außerhalb der Datei.");
  response.headers.set("Content-Range", "bytes */" + std::to_string(size));
  return response;
}

// Writes our answer into the library's, taking its body. `explicit_length` is for answers that the
// library sends without computing Content-Length itself (its own error answers).
void write_answer(Response& response, const httplib::Request& req, httplib::Response& res,
                  bool explicit_length) {
  // The library would apply a Range header to every answer, cutting error bodies too; only file
  // answers of status 200 keep them, settled to what the file holds (serve() has already answered
  // 416 where nothing fits). The library owns a non-const Request, so changing it here is well
  // defined.
  const bool file_answer = response.file && !response.close_connection;
  auto& ranges = const_cast<httplib::Request&>(req).ranges;
  if (!file_answer || response.status != 200 ||
      settle_ranges(ranges, response.file->size) != RangeOutcome::one_part) {
    ranges.clear();
  }

  res.status = response.status;
  res.reason = ANSWERED_HERE;
  res.headers.clear();
  res.body.clear();
  for (const auto& [name, value] : response.headers) {
    if (!is_framing_header(name)) res.set_header(name, value);  // set_header drops values with CR/LF
  }
  const bool has_type = response.headers.has("Content-Type");
  const std::string content_type = has_type ? std::string() : response.content_type;

  if (file_answer && response.file->size > 0) {
    // The library sets 206 itself only for answers whose status it chose.
    if (response.status == 200 && !req.ranges.empty()) res.status = 206;
    write_file_body(response.file, content_type, res);
    return;
  }
  if (response.generate && !response.file && !response.close_connection) {
    res.set_chunked_content_provider(
        content_type, [generate = response.generate](std::size_t, httplib::DataSink& sink) {
          std::string piece;
          try {
            for (;;) {
              piece.clear();
              const bool more = generate(piece);
              if (!piece.empty() && !sink.write(piece.data(), piece.size())) return false;
              if (!more) {
                sink.done();
                return true;
              }
              if (!piece.empty()) return true;
            }
          } catch (...) {
            return false;  // the client sees a cut answer rather than a wrong one
          }
        });
    return;
  }
  // An empty file is an empty body: the library cannot stream zero bytes with a length, and would
  // send such an answer with neither Content-Length nor chunking on a keep-alive connection.
  if (!response.close_connection) {
    res.body = std::move(response.body);
    if (!has_type && !content_type.empty()) res.set_header("Content-Type", content_type);
    if (explicit_length) res.set_header("Content-Length", std::to_string(res.body.size()));
    return;
  }

  // The library has no way to end a connection after an answer. It does drop the connection when a
  // content provider reports failure, so the provider writes the whole body and then reports
  // failure. (HEAD answers have no body, so for them the connection stays open.)
  res.set_header("Connection", "close");
  auto body = std::make_shared<const std::string>(std::move(response.body));
  if (body->empty()) {
    res.set_header("Content-Length", "0");
    res.set_content_provider(content_type, [](std::size_t, httplib::DataSink&) { return false; });
  } else {
    if (explicit_length) res.set_header("Content-Length", std::to_string(body->size()));
    res.set_content_provider(body->size(), content_type,
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               sink.write(body->data() + offset, length);
                               return false;
                             });
  }
  if (content_type.empty()) res.headers.erase("Content-Type");
}

// Refusals that protect the library before it reads a body; nullopt lets the request go on.
std::optional<Response> transport_refusal(const Request& request, std::size_t payload_max_bytes) {
  if (request.headers.has("Transfer-Encoding")) {
    // The library does not limit chunked bodies, so none are taken.
    return Response::detail(
        411, "Anfragen mit Transfer-Encoding werden nicht angenommen; bitte den Inhalt mit Content-Length senden.");
  }
  const std::size_t length_headers = request.headers.count("Content-Length");
  const std::optional<std::uint64_t> length = request.content_length();
  if (length_headers > 0 && !length) {
    return Response::detail(400, "Die Content-Length-Angabe der Anfrage ist ungültig.");
  }
  const std::string& method = request.method;
  if (length_headers == 0 && (method == "POST" || method == "PUT" || method == "PATCH")) {
    // The library would wait for the client to close the connection to find the end of the body.
    // DELETE is exempt: browsers send a bodiless DELETE without Content-Length, and the library
    // reads no body for it.
    return Response::detail(411, "Die Anfrage braucht eine Content-Length-Angabe.");
  }
  if (length && *length > 0 && (method == "GET" || method == "HEAD" || method == "OPTIONS")) {
    // The library never reads a body for these methods; it would be parsed as the next request.
    return Response::detail(400, "Diese Anfrage darf keinen Inhalt mitsenden.");
  }
  if (length && *length > payload_max_bytes) {
    return Response::detail(413, "Die Anfrage überschreitet die zulässige Größe.");
  }
  return std::nullopt;
}

// Hides a multipart Content-Type from the library while a streamed body is read, and restores it.
// The library's content reader runs every multipart body through its own parser, and the parser
// of this version holds the rest of the body when a delimiter is followed by neither a line break
// nor "--" (it refuses only after the last byte; later versions fail at once). Its header is not
// ours to change, so the body is read raw and parsed by MultipartReader instead. The library owns
// a non-const Request, so changing it here is well defined, and it looks at the Content-Type
// nowhere else once the handler runs.
class HiddenFormType {
 public:
  explicit HiddenFormType(const httplib::Request& req) : headers_(const_cast<httplib::Headers&>(req.headers)) {
    const auto [first, last] = headers_.equal_range("Content-Type");
    for (auto it = first; it != last; ++it) saved_.push_back(std::exchange(it->second, "application/octet-stream"));
  }
  ~HiddenFormType() {
    const auto [first, last] = headers_.equal_range("Content-Type");
    auto value = saved_.begin();
    for (auto it = first; it != last && value != saved_.end(); ++it, ++value) it->second = std::move(*value);
  }
  HiddenFormType(const HiddenFormType&) = delete;
  HiddenFormType& operator=(const HiddenFormType&) = delete;

 private:
  httplib::Headers& headers_;
  std::vector<std::string> saved_;
};

// A streamed route's body, read through the library's content reader while the route runs and
// parsed by MultipartReader, which passes each part on without keeping it and stops the reading
// at the first byte that makes the form malformed.
class StreamedBody final : public BodyStream {
 public:
  StreamedBody(const httplib::Request& req, const httplib::ContentReader& reader) : req_(req), reader_(reader) {}

  bool is_form() const override {
    std::string boundary;
    return req_.is_multipart_form_data() &&
           httplib::detail::parse_multipart_boundary(req_.get_header_value("Content-Type"), boundary);
  }

  bool read_form(const PartStart& part_start, const Receiver& receive) override {
    // Reading twice would wait for bytes that never come.
    if (read_ || !is_form()) return false;
    read_ = true;
    std::string boundary;
    httplib::detail::parse_multipart_boundary(req_.get_header_value("Content-Type"), boundary);
    MultipartReader form(boundary, part_start, receive);
    if (form.failed()) return false;  // a boundary no valid form can have; nothing was read
    bool read_all = false;
    {
      const HiddenFormType hidden(req_);
      read_all = reader_([&](const char* data, std::size_t size) { return form.feed({data, size}); });
    }
    // A body read to its end that was no complete form still counts as unread: the connection is
    // closed after the answer, as for every refused form.
    finished_ = read_all && form.complete();
    return finished_;
  }

  bool finished() const override { return finished_; }

 private:
  const httplib::Request& req_;
  const httplib::ContentReader& reader_;
  bool read_ = false;
  bool finished_ = false;
};

// Texts for the answers that the library makes on its own.
std::string library_refusal_text(int status) {
  switch (status) {
    case 400: return "Die Anfrage ist fehlerhaft und wurde nicht verarbeitet.";
    case 404: return "Not Found";
    case 413: return "Die Anfrage überschreitet die zulässige Größe.";
    case 414: return "Die Adresse der Anfrage ist zu lang.";
    case 416: return "Der angefragte Bereich ist ungültig.";
    case 431: return "Die Kopfzeilen der Anfrage sind zu groß.";
    default:
      return status >= 500 ? "Interner Fehler im ZivurErored-Server." : "Die Anfrage konnte nicht verarbeitet werden.";
  }
}

// The lines of a request head after the request line, each without its CR LF, up to the blank line
// (or the end of what was read). The library ends a line only at CR LF.
template <typename Visit>
void for_each_header_line(std::string_view head, Visit visit) {
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    if (end != std::string_view::npos && line.empty()) return;  // the blank line ending the head
    if (!visit(line, end != std::string_view::npos)) return;
    start = end;
  }
}

// The header fields of a parsed request head in the order sent, split exactly as the library
// splits them (the name up to the first colon, blanks around the value dropped), but not decoded.
// The library has already refused every head with a line it could not split.
HeaderFields fields_as_sent(std::string_view head) {
  HeaderFields headers;
  for_each_header_line(head, [&headers](std::string_view line, bool) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return true;
  });
  return headers;
}

// The library percent-decodes request header values while it parses the head (its parse_header()
// runs decode_url() on every value but Location and Referer), so "Host: %31%32%37.0.0.1" would
// reach the Host check as "127.0.0.1". Header values are not percent-encoded in HTTP; to see them
// as they were sent, the server records the bytes of each request head while the library reads
// them. The recorder also bounds the head as a whole: past HEAD_MAX_BYTES it reports a failed read.
class HeadRecorder final : public httplib::Stream {
 public:
  explicit HeadRecorder(httplib::Stream& inner) : inner_(inner) {}

  bool is_readable() const override { return inner_.is_readable(); }
  bool is_writable() const override { return inner_.is_writable(); }
  ssize_t read(char* ptr, std::size_t size) override {
    if (recording_ && head_.size() >= HEAD_MAX_BYTES) return -1;
    const ssize_t got = inner_.read(ptr, size);
    if (recording_ && got > 0) head_.append(ptr, static_cast<std::size_t>(got));
    return got;
  }
  using httplib::Stream::write;
  ssize_t write(const char* ptr, std::size_t size) override { return inner_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { inner_.get_remote_ip_and_port(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { inner_.get_local_ip_and_port(ip, port); }
  socket_t socket() const override { return inner_.socket(); }

  // Once the library has parsed the head: ends the recording (bodies are not kept) and splits the
  // head into its fields, in the order sent.
  void finish() {
    recording_ = false;
    fields_ = fields_as_sent(head_);
    head_ = std::string();
  }
  // The fields as sent, once finish() ran; nullptr before.
  const HeaderFields* fields() const { return recording_ ? nullptr : &fields_; }
  // While the head is still being read: the bytes so far.
  std::string_view head_so_far() const { return head_; }

 private:
  httplib::Stream& inner_;
  bool recording_ = true;
  std::string head_;
  HeaderFields fields_;
};

// Whether a head the library refused broke one of the size limits (too long in all, a header line
// too long, too many headers) rather than the syntax; the former is answered 431.
bool head_exceeds_limits(std::string_view head) {
  if (head.size() >= HEAD_MAX_BYTES) return true;
  std::size_t count = 0;
  bool exceeds = false;
  for_each_header_line(head, [&](std::string_view line, bool complete) {
    // The library counts a line with its CR LF; an unfinished one ended its reading.
    exceeds = line.size() + 2 > HEADER_LINE_MAX || (complete && ++count > HEADER_COUNT_MAX);
    return !exceeds;
  });
  return exceeds;
}

// The head being read on this worker thread, for the library's error handler, which gets only the
// half-parsed request. Set for the span of one request.
thread_local const HeadRecorder* head_in_progress = nullptr;

const HeaderFields* fields_in_progress() { return head_in_progress ? head_in_progress->fields() : nullptr; }

class HeadInProgress {
 public:
  explicit HeadInProgress(const HeadRecorder& recorder) { head_in_progress = &recorder; }
  ~HeadInProgress() { head_in_progress = nullptr; }
  HeadInProgress(const HeadInProgress&) = delete;
  HeadInProgress& operator=(const HeadInProgress&) = delete;
};

// Runs the library's accept loop's hand-over inline: the accepting thread only passes the new
// connection to the gate, which costs nothing and never blocks.
class InlineHandOver final : public httplib::TaskQueue {
 public:
  bool enqueue(std::function<void()> fn) override {
    fn();
    return true;
  }
  void shutdown() override {}
};

// The library's server, driven one request at a time: the library accepts connections and parses
// and answers requests, but a connection between requests is held by the connection gate, not by
// a worker (the library's own loop would keep a worker per open connection).
class LibraryServer final : public httplib::Server {
 public:
  // Where accepted connections go; set before listening.
  std::function<void(socket_t)> on_accepted;

  // The two ends of a connection, looked up once for all the requests a worker serves on it.
  struct Ends {
    explicit Ends(socket_t sock) {
      httplib::detail::get_remote_ip_and_port(sock, remote_addr, remote_port);
      httplib::detail::get_local_ip_and_port(sock, local_addr, local_port);
    }
    std::string remote_addr;
    int remote_port = 0;
    std::string local_addr;
    int local_port = 0;
  };

  // Serves the request whose head waits on `sock`. True when the connection may carry another.
  // Every request's headers are replaced by their values as sent before anything looks at them:
  // the hook for this (the request set-up that the library's TLS server uses) runs after the head
  // is parsed and before the Expect handling, the pre-routing handler and the routes. Only the
  // Range header has been read by then, and numbers in it are the same either way. The library's
  // pseudo-headers (REMOTE_ADDR, ...) go with the replacement; the server takes the peer from the
  // socket.
  bool serve_request(socket_t sock, const Ends& ends) {
    httplib::detail::SocketStream socket_stream(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                                                write_timeout_usec_);
    HeadRecorder recorder(socket_stream);
    const HeadInProgress in_progress(recorder);
    bool connection_closed = false;
    const bool served = process_request(recorder, ends.remote_addr, ends.remote_port, ends.local_addr,
                                        ends.local_port, false, connection_closed, [&recorder](httplib::Request& req) {
                                          recorder.finish();
                                          req.headers.clear();
                                          for (const auto& field : *recorder.fields()) req.headers.insert(field);
                                        });
    return served && !connection_closed && is_running();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    on_accepted(sock);
    return true;
  }
};

}  // namespace

struct HttpServer::Impl {
  Impl(Router router_in, HttpServerOptions options_in) : router(std::move(router_in)), options(options_in) {}

  const Router router;
  const HttpServerOptions options;
  LibraryServer server;

  std::mutex state_mutex;
  bool stop_requested = false;
  std::atomic<bool> in_listen{false};

  void install();
  bool serve();
  // On a worker: serves the requests of a connection whose head has arrived, then hands it back.
  void serve_connection(int fd, ConnectionGate& gate);
  // The answer for a request that is refused before its body is read, or nullopt.
  std::optional<Response> refusal_before_body(const httplib::Request& req) const;
};

std::optional<Response> HttpServer::Impl::refusal_before_body(const httplib::Request& req) const {
  Request request = request_from(req);
  // The router's screening (the loopback check) comes first, so that a request from a foreign
  // site is refused as such whatever else is wrong with it.
  std::optional<Response> answer = router.screen_before_body(request);
  if (!answer) {
    answer = transport_refusal(request, options.payload_max_bytes);
    if (answer) {
      answer->close_connection = true;
      router.finish_answer(request, *answer);
    }
  }
  return answer;
}

void HttpServer::Impl::install() {
  server.new_task_queue = [] { return new InlineHandOver; };
  // The library writes an answer's head and body separately; with Nagle's algorithm the body then
  // waits for the client's delayed acknowledgement (about 40 ms on Linux) on every keep-alive answer.
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(options.payload_max_bytes);
  // The library's default sets SO_REUSEPORT, which lets a second server bind the same port and
  // silently share its connections. SO_REUSEADDR alone still allows a restart while old
  // connections linger in TIME_WAIT, but makes a port in use fail to bind.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });

  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::optional<Response> answer = refusal_before_body(req);
    if (!answer) return LibraryResult::Unhandled;
    write_answer(*answer, req, res, false);
    return LibraryResult::Handled;
  });

  // For "Expect: 100-continue" the library sends "100 Continue" before routing, so a client would
  // send the body of a request that is then refused. The same screening runs here first: a refused
  // request gets its answer instead of the 100 (the library then writes it without applying
  // ranges or lengths, and the connection closes). An accepted one is screened once more before
  // routing, which is cheap and keeps one path for requests with and without Expect.
  server.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::optional<Response> answer = refusal_before_body(req);
    if (!answer) return 100;
    write_answer(*answer, req, res, true);
    return answer->status;
  });

  // Every method the library routes lands in the router; the library's own 404 never happens for
  // them. [\s\S] also matches paths with a decoded line break, which "." would not.
  const auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    Request request = request_from(req);
    // The library does not look at the body after the handler, so it is moved rather than copied.
    request.body = std::move(const_cast<httplib::Request&>(req).body);
    Response response = router.handle(request);
    if (response.file && response.status == 200 && !response.close_connection) {
      // A copy: write_answer() settles the library's ranges itself.
      httplib::Ranges ranges = req.ranges;
      if (settle_ranges(ranges, response.file->size) == RangeOutcome::not_satisfiable) {
        response = range_not_satisfiable(response.file->size);
        router.finish_answer(request, response);
      }
    }
    write_answer(response, req, res, false);
  };
  // Streamed routes get the library's content reader instead of a body read beforehand; the
  // library tries these handlers before it reads any body.
  const auto serve_streamed = [this](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    Request request = request_from(req);
    StreamedBody body(req, reader);
    request.body_stream = &body;
    Response response = router.handle(request);
    request.body_stream = nullptr;
    // Unread bytes of the body would be taken for the next request on this connection.
    if (!body.finished() && request.content_length().value_or(0) > 0) response.close_connection = true;
    write_answer(response, req, res, false);
  };
  for (const StreamedRoute& streamed : router.streamed_routes()) {
    if (streamed.method == "POST") {
      server.Post(streamed.path_regex, serve_streamed);
    } else if (streamed.method == "PUT") {
      server.Put(streamed.path_regex, serve_streamed);
    } else if (streamed.method == "PATCH") {
      server.Patch(streamed.path_regex, serve_streamed);
    } else if (streamed.method == "DELETE") {
      server.Delete(streamed.path_regex, serve_streamed);
    }
  }
  const std::string any_path = R"([\s\S]*)";
  server.Get(any_path, serve);
  server.Post(any_path, serve);
  server.Put(any_path, serve);
  server.Patch(any_path, serve);
  server.Delete(any_path, serve);
  server.Options(any_path, serve);

  // The library's own refusals (bad request line, URI too long, body over the limit, ...). The
  // request may be half parsed; the connection is closed because the stream may be out of step.
  server.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req,
                                                                      httplib::Response& res) {
    if (res.reason == ANSWERED_HERE) return LibraryResult::Unhandled;
    const Request request = request_from(req);
    // The library answers every head it could not read with 400.
    if (res.status == 400 && head_in_progress && head_exceeds_limits(head_in_progress->head_so_far())) res.status = 431;
    Response response = Response::detail(res.status, library_refusal_text(res.status));
    response.close_connection = true;
    router.finish_answer(request, response);
    write_answer(response, req, res, true);
    // Unhandled keeps the library from applying ranges to this answer.
    return LibraryResult::Unhandled;
  }));

  // The router catches everything, so this only sees failures of the glue itself. Without it the
  // library would put the exception text into an EXCEPTION_WHAT header.
  server.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
    const Request request = request_from(req);
    Response response = response_for_exception(request, error);
    response.close_connection = true;
    router.finish_answer(request, response);
    write_answer(response, req, res, false);
  });

  // The library adds a Keep-Alive header to answers that it does not know will close, and a second
  // "Connection: close" to ours when it closes as well (the client asked to, or it refused the
  // request itself). One closing answer carries the header once and no Keep-Alive; the others
  // announce the gate's idle time-out (the library's count of requests does not apply).
  const std::string keep_alive =
      "timeout=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.idle_timeout).count());
  server.set_post_routing_handler([keep_alive](const httplib::Request&, httplib::Response& res) {
    bool closing = false;
    const auto [first, last] = res.headers.equal_range("Connection");
    for (auto it = first; it != last; ++it) closing = closing || it->second == "close";
    res.headers.erase("Keep-Alive");
    if (!closing) {
      res.set_header("Keep-Alive", keep_alive);
      return;
    }
    res.headers.erase("Connection");
    res.set_header("Connection", "close");
  });
}

namespace {

// Every connection in the gate holds a descriptor; the usual soft limit of 1024 would let a few
// hundred idle clients lock everyone else out.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= DESCRIPTORS_WANTED) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? DESCRIPTORS_WANTED : std::min(limit.rlim_max, DESCRIPTORS_WANTED);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

HttpServer::HttpServer(Router router, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), options)) {
  // Writes to a connection the client has closed must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  impl_->install();
}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::bind(const std::string& host, int port) {
  if (port == 0) {
    const int picked = impl_->server.bind_to_any_port(host);
    if (picked <= 0) return false;
    bound_port_ = picked;
    return true;
  }
  if (!impl_->server.bind_to_port(host, port)) return false;
  bound_port_ = port;
  return true;
}

bool HttpServer::listen() {
  {
    const std::lock_guard<std::mutex> lock(impl_->state_mutex);
    if (impl_->stop_requested) return true;
    impl_->in_listen = true;
  }
  const bool served = impl_->serve();
  impl_->in_listen = false;
  return served;
}

namespace {

// A client that sends its next request right after an answer (a page loading its parts, a poll
// loop) is served by the same worker without a round trip through the gate; anything slower, or
// a head that is not complete at once, goes back to the gate. The wait is too short for a client
// to hold workers with it.
constexpr int NEXT_HEAD_WAIT_MS = 2;

bool next_head_arrives(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  if (::poll(&waiting, 1, NEXT_HEAD_WAIT_MS) <= 0 || (waiting.revents & POLLIN) == 0) return false;
  std::array<char, 16 * 1024> peeked{};
  const ssize_t got = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
  if (got <= 0) return false;  // the gate sees the end of the connection, or the error, itself
  return holds_request_head(std::string_view(peeked.data(), static_cast<std::size_t>(got)));
}

}  // namespace

void HttpServer::Impl::serve_connection(int fd, ConnectionGate& gate) {
  const LibraryServer::Ends ends(fd);
  do {
    if (!server.serve_request(fd, ends)) {
      gate.close_lingering(fd);
      return;
    }
  } while (next_head_arrives(fd));
  gate.admit(fd);
}

// The library's accept loop hands each new connection to the gate; the gate hands each connection
// whose request head has arrived to a worker, which serves that one request and gives the
// connection back (to wait for the next head, or to be closed).
bool HttpServer::Impl::serve() {
  httplib::ThreadPool workers(std::max<std::size_t>(options.worker_threads, 1));
  ConnectionGate gate({.idle_timeout = options.idle_timeout,
                       .head_timeout = options.head_timeout,
                       .head_max_bytes = HEAD_MAX_BYTES},
                      [this, &workers, &gate](int fd) {
                        workers.enqueue([this, &gate, fd] { serve_connection(fd, gate); });
                      });
  server.on_accepted = [&gate](socket_t sock) { gate.admit(sock); };
  const bool served = server.listen_after_bind();
  // Connections waiting for a head are closed; requests being served are finished, and their
  // connections then closed by the stopped gate.
  gate.stop();
  workers.shutdown();
  server.on_accepted = nullptr;
  return served;
}

bool HttpServer::is_listening() const { return impl_->server.is_running(); }

void HttpServer::stop() {
  {
    const std::lock_guard<std::mutex> lock(impl_->state_mutex);
    impl_->stop_requested = true;
    if (!impl_->in_listen) return;
  }
  // listen() may not have reached the library's accept loop yet, and the library ignores a stop
  // before that; wait until it runs (or listen() has given up) so that the stop cannot be lost.
  while (impl_->in_listen && !impl_->server.is_running()) std::this_thread::yield();
  impl_->server.stop();
}

}  // namespace studio
