#pragma once
// The server's own request and answer types. Route code, filters and hooks see only these; the
// HTTP library stays inside http_server.cpp, which fills a Request from the wire and writes a
// Response back.

#include "core/request_context.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace studio {

// HTTP header fields. Names compare without regard to case, and a name may occur more than once,
// in the order sent (two Host headers must stay visible as two, so that a filter can refuse them).
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Appends one more field, keeping any earlier field of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name by one field.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);

  bool has(std::string_view name) const { return find(name) != nullptr; }
  std::size_t count(std::string_view name) const;
  // The first value of that name, or nullptr when there is none.
  const std::string* find(std::string_view name) const;
  // The first value of that name, or `fallback`.
  std::string value(std::string_view name, std::string_view fallback = {}) const;
  std::vector<std::string> all(std::string_view name) const;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// True when both names are equal without regard to ASCII case.
bool header_name_equal(std::string_view a, std::string_view b);

// The head of one part of a multipart form body.
struct FormPartHead {
  std::string name;
  std::string file_name;     // empty when the part names no file or an empty one
  std::string content_type;  // empty when the part declares none

  // True for a file part: one that names a file or declares a content type. Browsers and
  // command-line clients send a type with every file, also with a file that has no name
  // (filename="" and application/octet-stream); a plain text value, as `curl -F audio=hello`
  // sends it, has neither. The multipart parser reports filename="" and no filename alike, so
  // the type is what tells a nameless file from a text value.
  bool is_file() const { return !file_name.empty() || !content_type.empty(); }
};

// The body of a request to a route registered with RouteOptions::streamed_body, read by the route
// while it runs, piece by piece, instead of being held whole in Request::body.
class BodyStream {
 public:
  using PartStart = std::function<bool(const FormPartHead& head)>;
  using Receiver = std::function<bool(const char* data, std::size_t size)>;

  virtual ~BodyStream() = default;

  // True when the body is declared as a multipart form with a boundary.
  virtual bool is_form() const = 0;
  // Reads a multipart form body to its end: `part_start` with each part's head, then `receive`
  // with the part's bytes in pieces. Either callback stops the reading by returning false.
  // Returns true when the whole body was read and well formed; false when a callback stopped it,
  // the client sent less than it declared (a connection that broke off), the body is malformed
  // (the reading stops at the first byte that shows it) or no form, or it was read before. The transport closes the connection after an answer to a
  // body that was not read to its end.
  virtual bool read_form(const PartStart& part_start, const Receiver& receive) = 0;
  // True once the body has been read to its end.
  virtual bool finished() const = 0;
};

struct Request {
  std::string method;  // upper case as sent: "GET", "POST", ...
  std::string path;    // percent-decoded, without the query
  std::multimap<std::string, std::string, std::less<>> query;  // decoded query parameters
  Headers headers;  // exactly what the client sent, nothing added by the server
  std::string body;
  // Set instead of `body` for routes registered with RouteOptions::streamed_body, for the time the
  // route runs; nullptr for every other route.
  BodyStream* body_stream = nullptr;
  // The connection's peer, taken from the socket. Never derived from a header: a client can send
  // any header it likes.
  std::string peer_address;
  int peer_port = 0;
  // Values captured by the route pattern, e.g. {"song_id": "..."} for /api/songs/{song_id}/audio.
  std::map<std::string, std::string, std::less<>> path_params;
  // Filled by filters (the current profile) and handed to the code that needs it.
  RequestContext context;

  // The captured value of `{name}` in the route pattern. Asking for a name the pattern does not
  // have is a programming error and throws std::out_of_range (which the error mapper turns into 500).
  const std::string& path_param(std::string_view name) const;
  // The first value of a query parameter, or nullptr.
  const std::string* query_value(std::string_view name) const;
  // The declared body length: the Content-Length header when it is present once and is a plain
  // decimal number, otherwise nullopt. The transport refuses requests where it is malformed.
  std::optional<std::uint64_t> content_length() const;
};

// A file opened for an answer. The descriptor is closed when the last answer holding it is done,
// so a file renamed or deleted meanwhile is still sent whole.
struct OpenFile {
  OpenFile(int descriptor, std::uint64_t byte_size) : fd(descriptor), size(byte_size) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd;
  std::uint64_t size;
};

// One answer. Handlers return it; filters and hooks may answer with it or adjust it.
struct Response {
  int status = 200;
  Headers headers;      // never copy a request header in here: clients control their bytes
  std::string body;     // sent as is; left out on the wire for HEAD
  std::string content_type;  // written as Content-Type unless `headers` already has one
  // Ask the transport to close the connection after this answer. Needed whenever the request body
  // was not read, because the unread bytes would otherwise be taken for the next request.
  bool close_connection = false;
  // A body read from an open file while it is sent, piece by piece and with byte ranges, instead
  // of `body` (see http/file_answer.h). Ignored when close_connection is set.
  std::shared_ptr<const OpenFile> file;
  // A body made while it is sent, for answers too large to hold whole (a log decoded on the fly):
  // each call puts the next piece into its argument and returns false once the body is complete.
  // Sent chunked, without ranges; a thrown exception ends the connection. Takes precedence over
  // `body`; ignored when close_connection is set or `file` is given.
  std::function<bool(std::string& piece)> generate;

  // A JSON answer ("application/json"). Text that is not valid UTF-8 (outside tool output, file
  // names) is replaced rather than thrown on, so serialising can never fail a request.
  static Response json(const nlohmann::ordered_json& value, int status = 200);
  // The server's error shape: {"detail": "<text>"} with `status`.
  static Response detail(int status, std::string_view text);
  static Response text(std::string body, std::string content_type, int status = 200);
};

// A JSON array answer too large to build as one JSON tree (a whole library): each element is
// serialised as it is added, and the text is kept in pieces of about PIECE_BYTES that the answer
// sends (chunked) and frees one after another. The bytes are those of Response::json() on the
// whole array.
class JsonArrayAnswer {
 public:
  // Large enough that sending takes few writes, small enough that the text is freed while it is sent.
  static constexpr std::size_t PIECE_BYTES = 1024 * 1024;

  void add(const nlohmann::ordered_json& element);
  // The answer; the builder is empty afterwards.
  Response finish();

 private:
  std::vector<std::string> pieces_;
};

// Serialises JSON the one way the server writes it: compact, non-ASCII kept as UTF-8, invalid
// UTF-8 replaced by U+FFFD instead of throwing.
std::string dump_json(const nlohmann::ordered_json& value);

}  // namespace studio
