// The login page: the template "login" (web/login.html, embedded), parsed once in
// HTML-escaping mode, and its rendering with an optional message. Internal to httpserver.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/response.h"
#include "tmpl/template.h"

namespace kestrune::httpserver {

// The parsed template, or the parse error of its embedded text; parsed on the
// first call (start-up checks it there), the same object afterwards.
const base::Result<std::shared_ptr<const tmpl::Template>>& loginTpl();

// The login page with `status`; a non-empty `message` is shown HTML-escaped above the form.
http::Response renderLogin(std::string_view message, int status = 200);

}  // namespace kestrune::httpserver
