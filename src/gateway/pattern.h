// The matching rules that a single mapping test and the index of all mappings
// share: the source and priority test, the pattern dialect and how a pattern is
// searched in a field. Internal to gateway.
#pragma once

#include <re2/re2.h>

#include <string>

#include "config/config.h"
#include "model/model.h"

namespace kestrune::gateway {

// Whether the mapping's source and minimum priority admit the message.
bool admitsSourceAndPriority(const config::Mapping& mapping, const model::InboundMessage& message);

// Whether `re` matches anywhere in `text`, reading each invalid byte as U+FFFD.
bool searchText(const RE2& re, const std::string& text);

// `text` itself if it is valid UTF-8, else `storage` holding it with each invalid
// byte replaced by U+FFFD.
const std::string& validText(const std::string& text, std::string& storage);

}  // namespace kestrune::gateway
