#pragma once
// Errors as values. Every launcher operation that can fail returns a Result; nothing is thrown
// from one module into another. An Error carries the German text that ends up in a log line or a
// message box, and the error it wraps, so that callers can still ask what went wrong underneath
// (for example whether a file was missing) after several layers added their context.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace launcher {

// The few causes that callers branch on; everything else is `other`.
enum class ErrorCode {
  other,
  notFound,  // the file or folder does not exist
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::other)
      : message_(std::move(message)), code_(code) {}
  // An error whose text was made from `cause` (the "%w" of errorf) and which keeps it.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The whole text, including the texts of the wrapped errors that the format put into it.
  const std::string& message() const { return message_; }
  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error it wraps has `code`.
  bool is(ErrorCode code) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->code_ == code) return true;
    }
    return false;
  }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::other;
  std::shared_ptr<const Error> cause_;
};

// A value of T or the Error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Only valid when ok().
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Only valid when !ok().
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success without a value, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace launcher
