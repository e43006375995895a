#include "gateway/pattern.h"

#include "base/utf8.h"

namespace kestrune::gateway {

bool admitsSourceAndPriority(const config::Mapping& mapping, const model::InboundMessage& message) {
  if (!mapping.Source.empty() && mapping.Source != "any" && mapping.Source != message.Source) return false;
  return mapping.MinPriority == 0 || message.Priority >= mapping.MinPriority;
}

const std::string& validText(const std::string& text, std::string& storage) {
  // RE2 lets an invalid byte match nothing, not even "."; texts from JSON bodies
  // are valid already, so the copy is rare.
  if (base::isValidUTF8(text)) return text;
  storage = base::toValidUTF8(text);
  return storage;
}

bool searchText(const RE2& re, const std::string& text) {
  std::string storage;
  return RE2::PartialMatch(validText(text, storage), re);
}

}  // namespace kestrune::gateway
