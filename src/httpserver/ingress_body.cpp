#include "httpserver/ingress_body.h"

#include <algorithm>

#include "base/strings.h"
#include "http/multipart.h"
#include "httpserver/limits.h"
#include "json/parse.h"

namespace kestrune::httpserver {
namespace {

std::string_view kindName(const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    default:
      return "number";
  }
}

// The whole body as one JSON object; null stands for an object without members.
base::Result<DecodedBody> decodeJSONObject(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return base::fail(std::move(value.error()));
  DecodedBody out;
  if (value->is_object()) {
    out.object = std::move(value->get_object());
  } else if (!value->is_null()) {
    return base::fail(
        "json: cannot unmarshal " + std::string(kindName(*value)) + " into value of type object",
        base::ErrorKind::InvalidInput);
  }
  return out;
}

bool isMultipartForm(std::string_view contentType) {
  const std::string_view mediaType = base::trimASCIISpace(contentType.substr(0, contentType.find(';')));
  return base::toLowerASCII(mediaType) == "multipart/form-data";
}

// Fields as a form-encoded body gives them, one member per name with its first value;
// the names of file parts, whose contents are not read, go to "_files".
base::Result<DecodedBody> decodeMultipart(const http::Request& request, std::string_view contentType) {
  // A form cut at the limit cannot be read at all, unlike a text cut at it.
  if (request.body.size() > limits::kIngressBodyLimit || request.bodyTruncated) {
    return base::fail("multipart: body larger than " + std::to_string(limits::kIngressBodyLimit) + " bytes",
                      base::ErrorKind::InvalidInput);
  }
  auto parts = http::parseMultipart(request.body, contentType);
  if (!parts) return base::fail(std::move(parts.error()));
  DecodedBody out;
  json::Array files;
  for (http::FormPart& part : *parts) {
    if (part.filename) {
      files.emplace_back(part.name);
    } else if (!out.object.contains(part.name)) {
      out.object[part.name] = std::move(part.data);
    }
  }
  if (!files.empty()) out.object["_files"] = std::move(files);
  return out;
}

enum class FormCase { Decode, AsText };

base::Result<DecodedBody> decodeBody(const http::Request& request, FormCase forms) {
  const std::string_view body = limitedBody(request);
  const std::string_view contentType = request.header("Content-Type");
  // The first byte decides even under another content type: senders often omit it.
  if (contentType.find("application/json") != std::string_view::npos || body.starts_with('{')) {
    return decodeJSONObject(body);
  }
  if (forms == FormCase::Decode && isMultipartForm(contentType)) return decodeMultipart(request, contentType);
  DecodedBody out;
  if (forms == FormCase::Decode &&
      contentType.find("application/x-www-form-urlencoded") != std::string_view::npos) {
    auto values = netURLParseQuery(body);
    if (!values) return base::fail(std::move(values.error()));
    for (auto& [name, list] : *values) {
      if (!list.empty()) out.object[name] = std::move(list.front());
    }
    return out;
  }
  out.text = body;
  return out;
}

}  // namespace

std::string_view limitedBody(const http::Request& request) {
  // Senders get no error for a longer body; its tail is dropped.
  return std::string_view(request.body).substr(0, limits::kIngressBodyLimit);
}

FormParser netURLParseQuery = &parseForm;
Unescaper urlQueryUnescape = &queryUnescape;

base::Result<DecodedBody> decodeFlexible(const http::Request& request) {
  return decodeBody(request, FormCase::Decode);
}

base::Result<DecodedBody> decodeNtfy(const http::Request& request) {
  return decodeBody(request, FormCase::AsText);
}

base::Result<http::Values> parseForm(std::string_view text) {
  http::Values out;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    auto decodedName = urlQueryUnescape(name);
    if (!decodedName) return base::fail(std::move(decodedName.error()));
    auto decodedValue = urlQueryUnescape(value);
    if (!decodedValue) return base::fail(std::move(decodedValue.error()));
    out[std::move(*decodedName)].push_back(std::move(*decodedValue));
  }
  return out;
}

base::Result<std::string> queryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" too close to the end to be an escape is ordinary text for this parser.
    if (text[i] != '%' || i + 2 >= text.size()) {
      out += text[i];
      continue;
    }
    const int high = base::hexDigitValue(text[i + 1]);
    const int low = base::hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) {
      return base::fail("invalid URL escape " + base::goQuote(text.substr(i, 3)) + ": invalid syntax",
                        base::ErrorKind::InvalidInput);
    }
    out += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return out;
}

}  // namespace kestrune::httpserver
