#include "base/error.h"

#include <cstring>

namespace kestrune::base {

Error::Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}

Error::Error(std::string text, std::shared_ptr<const Error> cause)
    : text_(std::move(text)), cause_(std::move(cause)) {}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

std::error_code Error::code() const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->code_) return e->code_;
  }
  return {};
}

bool Error::is(std::error_code code) const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->code_ == code) return true;
  }
  return false;
}

Error wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += cause.text();
  return Error(std::move(text), std::make_shared<const Error>(std::move(cause)));
}

Error systemError(std::string_view what, int errnum) {
  std::string text(what);
  text += ": ";
  text += std::strerror(errnum);
  return Error(std::move(text), std::error_code(errnum, std::generic_category()));
}

}  // namespace kestrune::base
