/*
 * Builds the login page from its embedded template; if the template fails, the reply still has the
 * requested status and content type.
 */
#include "httpserver/login_page.h"

#include <string>

#include "httpserver/assets.h"

namespace kestrune::httpserver {

const base::Result<std::shared_ptr<const tmpl::Template>>& loginTpl() {
  // A local static is initialised once even when first calls run concurrently. A failure is kept
  // like a success, so later calls do not parse again.
  static const auto parsed = []() -> base::Result<std::shared_ptr<const tmpl::Template>> {
    const Asset* text = findAsset(kLoginAssets, "login.html");
    if (text == nullptr) return base::fail("login.html is not embedded");
    return tmpl::Template::parse("login", text->bytes, tmpl::Options{.htmlEscape = true});
  }();
  return parsed;
}

http::Response renderLogin(std::string_view message, int status) {
  http::Response response;
  response.status = status;
  response.headers.set("Content-Type", "text/html; charset=utf-8");
  // An execution error leaves the page empty; there is nothing better to show.
  if (const auto& tpl = loginTpl()) {
    if (auto page = (*tpl)->execute(tmpl::Value(message))) response.body = std::move(*page);
  }
  return response;
}

}  // namespace kestrune::httpserver
