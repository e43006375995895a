/*
 * Builds errors and searches their chains of causes. A kind is given directly, derived from a
 * system code or taken over from the cause. Wrapping joins the texts at once, so reading the text
 * needs no walk, while the root and the codes are found by following the causes.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace kestrune::base {
namespace {

// Only the conditions a caller may act on differently; every other errno is a fault.
ErrorKind kindOfErrno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case ENOSPC:
    case EDQUOT:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
      return ErrorKind::ResourceExhausted;
    case EAGAIN:
    case EADDRINUSE:
    case ECONNREFUSED:
    case ECONNRESET:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return ErrorKind::Unavailable;
    case ETIMEDOUT:
      return ErrorKind::DeadlineExceeded;
    case ECANCELED:
      return ErrorKind::Cancelled;
    default:
      return ErrorKind::Internal;
  }
}

ErrorKind kindOfCode(std::error_code code) {
  // Other categories may use the same numbers with different meanings, so their values are not
  // read as errno.
  const bool isErrno =
      code.category() == std::generic_category() || code.category() == std::system_category();
  return isErrno ? kindOfErrno(code.value()) : ErrorKind::Internal;
}

}  // namespace

Error::Error(std::string text, ErrorKind kind) : text_(std::move(text)), kind_(kind) {}

Error::Error(std::string text, std::error_code code)
    : text_(std::move(text)), kind_(kindOfCode(code)), code_(code) {}

// The kind is read before the cause is moved away because kind_ is declared before cause_; keep
// that order.
Error::Error(std::string text, std::shared_ptr<const Error> cause)
    : text_(std::move(text)), kind_(cause ? cause->kind_ : ErrorKind::Internal), cause_(std::move(cause)) {}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

std::error_code Error::code() const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    // A zero code counts as unset and is passed over.
    if (e->code_) return e->code_;
  }
  return {};
}

bool Error::is(std::error_code code) const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    // Compares value and category, and looks past the first code found.
    if (e->code_ == code) return true;
  }
  return false;
}

Error wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += cause.text();
  // The wrapper carries no code of its own; code() finds the cause's.
  return Error(std::move(text), std::make_shared<const Error>(std::move(cause)));
}

Error wrap(std::string_view prefix, Error cause, ErrorKind kind) {
  Error wrapped = wrap(prefix, std::move(cause));
  // Only the outer error changes; the attached cause keeps its kind.
  wrapped.kind_ = kind;
  return wrapped;
}

Error systemError(std::string_view what, int errnum) {
  std::string text(what);
  text += ": ";
  text += std::strerror(errnum);
  return Error(std::move(text), std::error_code(errnum, std::generic_category()));
}

}  // namespace kestrune::base
