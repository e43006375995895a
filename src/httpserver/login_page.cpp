#include "httpserver/login_page.h"

#include <string>

namespace kestrune::httpserver {
namespace {

// Self-contained: no script and nothing loaded from elsewhere. Its only data is
// the message, so every action prints the escaped message.
constexpr std::string_view kLoginText = R"(<!doctype html>
<html lang="de">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kestrune Login</title>
<style>
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;font-size:16px;max-width:420px;margin:10vh auto;padding:1rem}
input,button{display:block;width:100%;box-sizing:border-box;padding:.7rem;margin:.35rem 0;font:inherit}
.err{color:#a00}
</style>
</head>
<body>
<h1>Kestrune</h1>
{{if .}}<p class="err">{{.}}</p>
{{end}}<form method="post" action="/login">
<input type="text" name="username" placeholder="Benutzer" autocomplete="username">
<input type="password" name="password" placeholder="Passwort" autocomplete="current-password">
<button type="submit">Anmelden</button>
</form>
</body>
</html>
)";

}  // namespace

const base::Result<std::shared_ptr<const tmpl::Template>>& loginTpl() {
  static const auto parsed = tmpl::Template::parse("login", kLoginText, tmpl::Options{.htmlEscape = true});
  return parsed;
}

http::Response renderLogin(std::string_view message) {
  http::Response response;
  response.headers.set("Content-Type", "text/html; charset=utf-8");
  // An execution error leaves the page empty; there is nothing better to show.
  if (const auto& tpl = loginTpl()) {
    if (auto page = (*tpl)->execute(tmpl::Value(message))) response.body = std::move(*page);
  }
  return response;
}

}  // namespace kestrune::httpserver
