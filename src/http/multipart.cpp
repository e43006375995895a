#include "http/multipart.h"

#include <algorithm>

#include "base/strings.h"
#include "http/header_params.h"
#include "http/headers.h"

namespace kestrune::http {
namespace {

// The longest boundary RFC 2046 allows.
constexpr size_t kMaxBoundary = 70;

base::Error invalid(std::string_view text) {
  return base::Error("multipart: " + std::string(text), base::ErrorKind::InvalidInput);
}

base::Error invalidPart(size_t number, std::string_view text) {
  return invalid("part " + std::to_string(number) + " " + std::string(text));
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool validBoundary(std::string_view boundary) {
  static constexpr std::string_view kOthers = "'()+_,-./:=? ";
  auto allowed = [](unsigned char c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return alnum || kOthers.find(static_cast<char>(c)) != std::string_view::npos;
  };
  return !boundary.empty() && boundary.size() <= kMaxBoundary && boundary.back() != ' ' &&
         std::all_of(boundary.begin(), boundary.end(), allowed);
}

// Walks a body from boundary line to boundary line.
class Reader {
 public:
  Reader(std::string_view body, std::string_view boundary)
      : body_(body), dash_("--" + std::string(boundary)) {}

  // Finds the opening boundary line, which also fixes the body's line end.
  base::Status open() {
    const std::string lineDash = "\n" + dash_;
    for (size_t at = 0;;) {
      if (const auto line = lineAt(at)) {
        eol_ = line->eol;
        delimiter_ = std::string(eol_) + dash_;
        enter(*line);
        return {};
      }
      const size_t found = body_.find(lineDash, at);
      if (found == std::string_view::npos) return base::fail(invalid("no opening boundary"));
      at = found + 1;
    }
  }

  // Whether the closing boundary has been read.
  bool closed() const { return closed_; }

  // The part after the current boundary line; `number` counts parts from 1 for errors.
  base::Result<FormPart> next(size_t number) {
    std::optional<std::string_view> disposition;
    std::optional<std::string_view> type;
    for (;;) {
      const size_t end = body_.find(eol_, pos_);
      if (end == std::string_view::npos)
        return base::fail(invalid("body ends inside the header of part " + std::to_string(number)));
      const std::string_view line = body_.substr(pos_, end - pos_);
      pos_ = end + eol_.size();
      if (line.empty()) break;
      // Folding is obsolete and no form client sends it; reading it wrongly would mix fields.
      if (isBlank(line.front())) return base::fail(invalidPart(number, "has a folded header line"));
      const size_t colon = line.find(':');
      const std::string_view name = line.substr(0, colon);
      if (colon == std::string_view::npos || name.empty() ||
          !std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); })) {
        return base::fail(invalidPart(number, "has a malformed header line"));
      }
      std::optional<std::string_view>* slot = equalFold(name, "Content-Disposition") ? &disposition
                                              : equalFold(name, "Content-Type")      ? &type
                                                                                     : nullptr;
      if (slot == nullptr) continue;
      if (*slot) return base::fail(invalidPart(number, "repeats " + std::string(name)));
      *slot = base::trimASCIISpace(line.substr(colon + 1));
    }

    FormPart part;
    if (!disposition) return base::fail(invalidPart(number, "has no Content-Disposition"));
    auto parsed = parseParameterizedValue(*disposition);
    if (!parsed) {
      return base::fail(base::wrap("multipart: Content-Disposition of part " + std::to_string(number) + ": ",
                                   parsed.error()));
    }
    if (parsed->value != "form-data") return base::fail(invalidPart(number, "is not form-data"));
    const auto name = parsed->param("name");
    if (!name || name->empty()) return base::fail(invalidPart(number, "has no name"));
    part.name = *name;
    if (const auto filename = parsed->param("filename")) part.filename = std::string(*filename);
    if (type) part.contentType = *type;

    const size_t from = pos_;
    for (size_t at = body_.find(delimiter_, from); at != std::string_view::npos;
         at = body_.find(delimiter_, at + 1)) {
      if (const auto line = lineAt(at + eol_.size())) {
        part.data = body_.substr(from, at - from);
        enter(*line);
        return part;
      }
    }
    return base::fail(invalid("body ends before the closing boundary"));
  }

 private:
  struct Line {
    size_t end;            // just past the line
    bool close;            // "--boundary--"
    std::string_view eol;  // the line's end ("\r\n" or "\n"); empty for the closing line
  };

  // The boundary line whose dashes start at `at`, if one does: the dashes and boundary,
  // then "--" or optional blanks and the line end (either one until the opening line fixed it).
  std::optional<Line> lineAt(size_t at) const {
    if (body_.compare(at, dash_.size(), dash_) != 0) return std::nullopt;
    size_t i = at + dash_.size();
    if (body_.compare(i, 2, "--") == 0) return Line{i + 2, true, {}};
    while (i < body_.size() && isBlank(body_[i])) ++i;
    const std::string_view rest = body_.substr(i);
    for (const std::string_view eol : {std::string_view("\r\n"), std::string_view("\n")}) {
      if ((eol_.empty() || eol_ == eol) && rest.starts_with(eol)) return Line{i + eol.size(), false, eol};
    }
    return std::nullopt;
  }

  void enter(const Line& line) {
    pos_ = line.end;
    closed_ = line.close;
  }

  std::string_view body_;
  std::string dash_;       // "--" and the boundary
  std::string_view eol_;   // the body's line end, once the opening line is found
  std::string delimiter_;  // the line end and dash_: what ends a part's data
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

base::Result<std::vector<FormPart>> parseMultipart(std::string_view body, std::string_view contentType) {
  const auto type = parseParameterizedValue(contentType);
  if (!type) return base::fail(base::wrap("multipart: Content-Type: ", type.error()));
  if (type->value != "multipart/form-data") return base::fail(invalid("not multipart/form-data"));
  const auto boundary = type->param("boundary");
  if (!boundary) return base::fail(invalid("missing boundary"));
  if (!validBoundary(*boundary)) return base::fail(invalid("invalid boundary"));

  Reader reader(body, *boundary);
  if (auto opened = reader.open(); !opened) return base::fail(opened.error());
  std::vector<FormPart> parts;
  while (!reader.closed()) {
    if (parts.size() == limits::kMultipartParts) {
      return base::fail(invalid("more than " + std::to_string(limits::kMultipartParts) + " parts"));
    }
    auto part = reader.next(parts.size() + 1);
    if (!part) return base::fail(part.error());
    parts.push_back(std::move(*part));
  }
  return parts;
}

}  // namespace kestrune::http
