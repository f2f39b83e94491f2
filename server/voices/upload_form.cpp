/*
 * Streams a multipart form to disk: read() passes part headers to start_part() and bytes to
 * receive(), which collects text in memory and file bytes in pending_ until flush() writes them.
 * An open fd_ means this form owns a temporary file; discard_file() closes and removes it, at the
 * latest from the destructor. keep_as() works once, after read(), and gives the file its final
 * name.
 */
#include "voices/upload_form.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace studio {

namespace fs = std::filesystem;

UploadForm::UploadForm(UploadFormSetup setup) : setup_(std::move(setup)) {}

UploadForm::~UploadForm() { discard_file(); }

FormReadOutcome UploadForm::read(BodyStream& body) {
  if (!body.is_form()) return FormReadOutcome::not_a_form;
  const bool complete = body.read_form([this](const FormPartHead& head) { return start_part(head); },
                                       [this](const char* data, std::size_t size) { return receive(data, size); });
  // Only a complete body gets its tail written here; EIO keeps a failed flush from passing as
  // success should errno have been 0.
  if (complete && !flush() && write_error_ == 0) write_error_ = EIO;
  if (write_error_ != 0) {
    discard_file();
    throw std::system_error(write_error_, std::generic_category(), "Upload konnte nicht gespeichert werden");
  }
  if (text_overflow_) return FormReadOutcome::text_too_large;
  return complete ? FormReadOutcome::complete : FormReadOutcome::broken;
}

std::optional<std::string> UploadForm::text(std::string_view name) const {
  const auto found = texts_.find(name);
  if (found == texts_.end()) return std::nullopt;
  return found->second;
}

bool UploadForm::start_part(const FormPartHead& head) {
  if (in_file_ && !flush()) return false;
  current_text_ = nullptr;
  in_file_ = false;
  // A text value sent under the file field's name is no file: the form goes on without one.
  if (head.name == setup_.file_field && head.is_file()) {
    // A second file part replaces the first, whose temporary file must go before O_EXCL can create
    // the same name again.
    discard_file();
    has_file_ = true;
    in_file_ = true;
    sent_file_name_ = head.file_name;
    file_bytes_ = 0;
    file_head_.clear();
    // Without a callback every file is stored. When it declines, fd_ stays -1 while in_file_ is
    // true, so receive() still counts bytes and keeps the head.
    if (!setup_.store_file || setup_.store_file(sent_file_name_)) {
      const fs::path path = setup_.folder / setup_.temporary_name;
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      // O_EXCL makes an existing name fail here; with fd_ at -1, discard_file() leaves that other
      // file alone.
      if (fd_ < 0) {
        write_error_ = errno;
        return false;
      }
      pending_.reserve(UPLOAD_WRITE_CHUNK);
    }
    return true;
  }
  if (std::find(setup_.text_fields.begin(), setup_.text_fields.end(), head.name) != setup_.text_fields.end()) {
    // Map nodes do not move, so the pointer stays valid; clearing lets a repeated field keep only
    // its last value.
    current_text_ = &texts_[head.name];
    current_text_->clear();
  }
  return true;
}

bool UploadForm::receive(const char* data, std::size_t size) {
  if (current_text_ != nullptr) {
    if (current_text_->size() + size > MAX_FORM_TEXT_BYTES) {
      text_overflow_ = true;
      return false;
    }
    current_text_->append(data, size);
    return true;
  }
  if (!in_file_) return true;

  if (file_head_.size() < UPLOAD_HEAD_BYTES) {
    file_head_.append(data, std::min(size, UPLOAD_HEAD_BYTES - file_head_.size()));
  }
  file_bytes_ += size;
  if (fd_ < 0) return true;
  if (file_too_large()) {
    // The rest is only counted: the answer will refuse the file, and the body is bounded by the
    // request's declared length, which the request screening has limited already.
    discard_file();
    return true;
  }
  // Fills pending_ to exactly one chunk before writing: with 1048000 bytes waiting and 1000
  // arriving, 576 complete the chunk and 424 wait for the next.
  while (size > 0) {
    const std::size_t take = std::min(size, UPLOAD_WRITE_CHUNK - pending_.size());
    pending_.append(data, take);
    data += take;
    size -= take;
    if (pending_.size() == UPLOAD_WRITE_CHUNK && !flush()) return false;
  }
  return true;
}

bool UploadForm::flush() {
  if (fd_ < 0) {
    pending_.clear();
    return true;
  }
  std::size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t written = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      write_error_ = errno;
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  pending_.clear();
  return true;
}

void UploadForm::discard_file() {
  pending_.clear();
  pending_.shrink_to_fit();
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  std::error_code ignored;
  fs::remove(setup_.folder / setup_.temporary_name, ignored);
}

fs::path UploadForm::keep_as(std::string_view final_name) {
  if (fd_ < 0 || !pending_.empty()) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "keine vollständige Upload-Datei");
  }
  const fs::path target = setup_.folder / std::string(final_name);
  // Giving up fd_ first keeps the destructor from removing the file, so the failure paths below
  // must remove it themselves.
  const int fd = std::exchange(fd_, -1);
  const bool closed = ::close(fd) == 0;
  // Saved at once because the removal below may change errno.
  const int close_error = errno;
  const fs::path temporary = setup_.folder / setup_.temporary_name;
  if (!closed) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw std::system_error(close_error, std::generic_category(), "Upload konnte nicht gespeichert werden");
  }
  std::error_code error;
  fs::rename(temporary, target, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw std::system_error(error, "Upload konnte nicht gespeichert werden");
  }
  return target;
}

}  // namespace studio
