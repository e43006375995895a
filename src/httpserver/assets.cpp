#include "httpserver/assets.h"

#include "base/strings.h"

namespace kestrune::httpserver {
namespace {

// Whether an If-None-Match list names `etag`. The comparison is the weak one: a
// "W/" prefix does not matter, as a browser revalidating may add it.
bool namesETag(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view tag = base::trimASCIISpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

}  // namespace

const Asset* findAsset(std::span<const Asset> table, std::string_view path) {
  for (const Asset& asset : table) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

http::Response serveAsset(const http::Request& request, std::span<const Asset> table, std::string_view path) {
  const Asset* asset = findAsset(table, path);
  if (asset == nullptr) return http::Response::plainText(404, "404 page not found");
  http::Response response;
  // Assets change only with a new build, but a new build must show at once, so the
  // browser asks every time and the ETag makes the answer to an unchanged file short.
  response.headers.set("Cache-Control", "no-cache");
  response.headers.set("ETag", asset->etag);
  for (const std::string_view list : request.headers.values("If-None-Match")) {
    if (namesETag(list, asset->etag)) {
      response.status = 304;
      return response;
    }
  }
  response.headers.set("Content-Type", asset->contentType);
  response.body = asset->bytes;
  return response;
}

}  // namespace kestrune::httpserver
