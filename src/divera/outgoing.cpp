/*
 * Joins the settings and the call into one URL by way of a single map of parameters. The joined
 * text is parsed and checked first, then its own parameters, the call's, the access key and the
 * unit reference go into the map in that order, so a later step can add to or replace what an
 * earlier one left. Values stay decoded in the map and are escaped once, when the map is written
 * back over the URL's query.
 */
#include "divera/outgoing.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <exception>
#include <limits>

namespace kestrune::divera {
namespace {

constexpr std::string_view kUnitPathPrefix = "/api/v2/";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Works byte by byte, so "a b+é" in UTF-8 becomes "a+b%2B%C3%A9": a real plus must be escaped
// because a bare one stands for a space.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // A plain char may be negative, and its shifted value would then index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

// A URL that failed to parse is shown only up to its query, which may hold a secret.
std::string_view beforeQuery(std::string_view url) {
  return url.substr(0, url.find_first_of("?#"));
}

base::Error invalidURL(std::string_view shown, std::string_view why) {
  std::string text = "Divera247 invalid URL \"";
  text += shown;
  text += "\": ";
  text += why;
  return base::Error(std::move(text), base::ErrorKind::InvalidInput);
}

// The parameters already written into base_url or path, decoded, in their order.
void addOwnParameters(Query& query, const boost::urls::url_view& url) {
  if (!url.has_query()) return;
  for (const auto& param : url.params()) {
    // "a=1&&b=2" holds an empty segment, which carries no parameter.
    if (param.key.empty() && !param.has_value) continue;
    query[param.key].push_back(param.value);
  }
}

}  // namespace

std::string encodeQuery(const Query& query) {
  std::string out;
  for (const auto& [name, values] : query) {
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      appendEscaped(out, name);
      out += '=';
      appendEscaped(out, value);
    }
  }
  return out;
}

std::chrono::milliseconds requestTimeout(int64_t timeoutSeconds) {
  if (timeoutSeconds <= 0) return kDefaultTimeout;
  // Caps the seconds so that the conversion to milliseconds in the return cannot overflow.
  constexpr int64_t kLongest = std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000;
  return std::chrono::seconds(std::min(timeoutSeconds, kLongest));
}

base::Result<Outgoing> planRequest(const config::DiveraConfig& cfg, std::string_view path,
                                   const Query& query) try {
  std::string_view base = cfg.BaseURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string joined(base);
  joined += path;

  // A reference may be relative, so an empty base URL parses here and is turned away by the scheme
  // check below.
  auto parsed = boost::urls::parse_uri_reference(joined);
  if (!parsed) return base::fail(invalidURL(beforeQuery(joined), parsed.error().message()));
  boost::urls::url url = *parsed;

  const auto scheme = url.scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    std::string text = "Divera247 unsupported URL scheme \"";
    text += url.scheme();
    text += "\": only http and https are used";
    return base::fail(std::move(text), base::ErrorKind::InvalidInput);
  }
  if (url.encoded_host().empty()) return base::fail(invalidURL(beforeQuery(joined), "missing host"));

  Query merged;
  addOwnParameters(merged, url);
  for (const auto& [name, values] : query) {
    auto& into = merged[name];
    // Values add up under one name: "a=1" in the URL and a=2 in the call send "a=1&a=2".
    into.insert(into.end(), values.begin(), values.end());
  }
  // Assigned, not appended, so an "accesskey" from the URL or the call is dropped.
  merged["accesskey"] = {cfg.AccessKey};
  if (path.starts_with(kUnitPathPrefix) && cfg.UCR != 0) {
    auto& ucr = merged["ucr"];
    // With 7 configured, a given ucr of 9 stays, while a missing one or one whose first value is
    // empty becomes 7.
    if (ucr.empty() || ucr.front().empty()) ucr = {std::to_string(cfg.UCR)};
  }
  url.set_encoded_query(encodeQuery(merged));
  url.remove_fragment();

  Outgoing out;
  out.url = url.buffer();
  // Built from single parts, which leaves out any user name and password in the base URL as well
  // as the query.
  out.shownURL = url.scheme();
  out.shownURL += "://";
  out.shownURL += url.encoded_host_and_port();
  out.shownURL += url.encoded_path();
  out.timeout = requestTimeout(cfg.TimeoutS);
  return out;
} catch (const std::exception& e) {
  // Boost.URL throws only when a URL outgrows its size limit.
  return base::fail(std::string("Divera247 invalid URL: ") + e.what(), base::ErrorKind::InvalidInput);
}

}  // namespace kestrune::divera
