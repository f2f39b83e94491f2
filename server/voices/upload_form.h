#pragma once
// Reads a multipart upload form from a streamed request body without holding the file in memory:
// text fields are kept (each up to a small cap), the one file field goes straight into a
// temporary file in the folder where it will be stored, and every other part is skipped, a text
// value sent under the file field's name included (see FormPartHead::is_file). The
// temporary file is removed when the form is destroyed unless it was kept under its final name,
// so an upload that fails at any point leaves nothing behind.

#include "http/message.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

// How many of the file's first bytes are kept for the signature test.
inline constexpr std::size_t UPLOAD_HEAD_BYTES = 32;
// The largest piece written to the temporary file at once.
inline constexpr std::size_t UPLOAD_WRITE_CHUNK = 1024 * 1024;
// The largest text field kept; a longer one ends the reading.
inline constexpr std::size_t MAX_FORM_TEXT_BYTES = 64 * 1024;

struct UploadFormSetup {
  std::vector<std::string> text_fields;  // the text fields to keep
  std::string file_field;
  std::filesystem::path folder;          // where the temporary file is made
  std::string temporary_name;            // its name inside `folder`
  std::uint64_t max_file_bytes = 0;      // beyond this the file is no longer written
  // Asked with the sent file name when the file part starts: false skips storing its bytes (they
  // are still counted), for a file whose name already rules it out.
  std::function<bool(std::string_view sent_file_name)> store_file;
};

enum class FormReadOutcome {
  complete,         // the whole body was read
  not_a_form,       // the body is not a multipart form; nothing was read
  text_too_large,   // a text field exceeded MAX_FORM_TEXT_BYTES; reading stopped
  broken,           // the body ended early (client gone) or is malformed
};

class UploadForm {
 public:
  explicit UploadForm(UploadFormSetup setup);
  ~UploadForm();
  UploadForm(const UploadForm&) = delete;
  UploadForm& operator=(const UploadForm&) = delete;

  // Reads the whole body. A failure to write the temporary file is thrown (std::system_error)
  // after the reading stopped. A form that sends a field twice keeps the last one, as the
  // established form handling does; a second file part replaces the first.
  FormReadOutcome read(BodyStream& body);

  // The text field's value, or nullopt when the form did not have it.
  std::optional<std::string> text(std::string_view name) const;
  bool has_file() const { return has_file_; }
  const std::string& sent_file_name() const { return sent_file_name_; }
  // Bytes the file part had, also beyond max_file_bytes.
  std::uint64_t file_bytes() const { return file_bytes_; }
  bool file_too_large() const { return file_bytes_ > setup_.max_file_bytes; }
  // The file's first bytes (at most UPLOAD_HEAD_BYTES).
  const std::string& file_head() const { return file_head_; }

  // Moves the complete temporary file to `final_name` in the folder; afterwards the form no longer
  // removes it. Throws std::system_error when it cannot, or when no complete file was stored.
  std::filesystem::path keep_as(std::string_view final_name);

 private:
  bool start_part(const FormPartHead& head);
  bool receive(const char* data, std::size_t size);
  bool flush();
  void discard_file();

  UploadFormSetup setup_;
  std::map<std::string, std::string, std::less<>> texts_;
  std::string* current_text_ = nullptr;
  bool in_file_ = false;
  bool text_overflow_ = false;

  bool has_file_ = false;
  std::string sent_file_name_;
  std::uint64_t file_bytes_ = 0;
  std::string file_head_;
  int fd_ = -1;
  std::string pending_;  // bytes not yet written, less than UPLOAD_WRITE_CHUNK
  int write_error_ = 0;
};

}  // namespace studio
