// Errors and results shared by every module: one human-readable line, an
// optional cause that a layer adding context keeps attached, and an optional
// error code so that callers can recognise a condition (a missing file, a
// cancelled request) anywhere along the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrune::base {

class Error {
 public:
  explicit Error(std::string text, std::error_code code = {});
  Error(std::string text, std::shared_ptr<const Error> cause);

  // The full text, prefixes of every wrapping layer included.
  const std::string& text() const { return text_; }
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
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// An error whose text is `prefix` followed by the text of `cause`, which stays attached.
Error wrap(std::string_view prefix, Error cause);

// An error for a failed system call: "<what>: <strerror>", carrying errno's code.
Error systemError(std::string_view what, int errnum);

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace kestrune::base
