// The files of the admin page and of the login page, embedded from web/ when the
// service is built, and the reply that serves one: its content type, an ETag of its
// content and "Cache-Control: no-cache", so browsers revalidate and get 304 for an
// unchanged file. Which paths serve which table is the route table's business.
#pragma once

#include <span>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace kestrune::httpserver {

struct Asset {
  std::string_view path;         // below web/, e.g. "js/main.mjs"
  std::string_view contentType;  // from the file's extension, with charset
  std::string_view etag;         // quoted, from the content's SHA-256
  std::string_view bytes;        // the file unchanged
};

// The admin page: its shell ui.html, its stylesheet and its modules below js/.
extern const std::span<const Asset> kPageAssets;
// The login page: its template login.html and its stylesheet login.css.
extern const std::span<const Asset> kLoginAssets;

// The row of `table` whose path is exactly `path`, or nullptr.
const Asset* findAsset(std::span<const Asset> table, std::string_view path);

// The reply to `request` for the row `path` of `table`: 200 with the asset, or 304
// without a body when If-None-Match names its ETag (or is "*"), both with the ETag
// and "Cache-Control: no-cache"; 404 as the router words it when there is no such row.
http::Response serveAsset(const http::Request& request, std::span<const Asset> table, std::string_view path);

}  // namespace kestrune::httpserver
