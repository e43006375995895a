#include "http/values.h"

#include "http/escape.h"

namespace kestrune::http {

std::string_view firstValue(const Values& values, std::string_view name) {
  const auto it = values.find(name);
  return it == values.end() || it->second.empty() ? std::string_view() : it->second.front();
}

ParsedValues parseQuery(std::string_view text) {
  ParsedValues out;
  auto noteFailure = [&](base::Error error) {
    if (!out.error) out.error = std::move(error);
  };
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      // Semicolons once separated pairs too; reading them either way would let two
      // readers of one URL see different values, so such a pair counts as broken.
      noteFailure(base::Error("invalid semicolon separator in query", base::ErrorKind::InvalidInput));
      continue;
    }
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto name = percentDecode(pair.substr(0, eq), PlusSign::Blank);
    if (!name) {
      noteFailure(std::move(name.error()));
      continue;
    }
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                               PlusSign::Blank);
    if (!value) {
      noteFailure(std::move(value.error()));
      continue;
    }
    out.values[std::move(*name)].push_back(std::move(*value));
  }
  return out;
}

}  // namespace kestrune::http
