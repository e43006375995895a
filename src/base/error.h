// Errors and results shared by every module: one human-readable line, a kind
// from a small closed set that callers decide by (an HTTP status, a retry), an
// optional cause that a layer adding context keeps attached, and for failed
// system calls errno's code.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrune::base {

// What went wrong, as far as a caller deciding what to do next needs to know.
enum class ErrorKind {
  Internal,           // a fault of ours or of something below us; nothing the caller can change
  InvalidInput,       // the request, document, template or setting is wrong as given
  Unauthenticated,    // credentials are missing or were not accepted
  PermissionDenied,   // credentials were accepted but do not allow this
  NotFound,           // the thing asked for does not exist
  Unavailable,        // a peer could not be reached or answered that it cannot serve now
  DeadlineExceeded,   // the time allowed ran out before an answer came
  Cancelled,          // the caller asked to stop
  ResourceExhausted,  // memory, disk, descriptors or a peer's rate limit ran out
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Internal);
  // An error carrying a system error code (errno's); its kind follows from the code.
  Error(std::string text, std::error_code code);
  // An error with `cause` attached, of the cause's kind.
  Error(std::string text, std::shared_ptr<const Error> cause);

  // The full text, prefixes of every wrapping layer included.
  const std::string& text() const { return text_; }
  // The kind set where the error arose; wrapping layers keep it.
  ErrorKind kind() const { return kind_; }
  // The directly wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& root() const;
  // The code attached to this error or to the first error of its chain that has one.
  std::error_code code() const;
  // True when some error along the chain carries `code`.
  bool is(std::error_code code) const;
  bool is(std::errc code) const { return is(std::make_error_code(code)); }

 private:
  friend Error wrap(std::string_view prefix, Error cause, ErrorKind kind);

  std::string text_;
  ErrorKind kind_ = ErrorKind::Internal;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// An error whose text is `prefix` followed by the text of `cause`, which stays attached.
Error wrap(std::string_view prefix, Error cause);
// The same, but of kind `kind`: for a layer that knows better what the cause means
// to its callers (a reader's invalid input is a peer's unusable reply).
Error wrap(std::string_view prefix, Error cause, ErrorKind kind);

// An error for a failed system call: "<what>: <strerror>", carrying errno's code.
Error systemError(std::string_view what, int errnum);

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}
inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Internal) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

}  // namespace kestrune::base
