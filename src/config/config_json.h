// The JSON form of the configuration document: one field table per record, so
// that other modules can embed these records in their own (the admin API's
// editable document, the preview request), and the document's text as stored.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "config/config.h"
#include "json/record.h"

namespace kestrune::config {

json::Fields<RevokedSession> recordFields(std::type_identity<RevokedSession>);
json::Fields<ServerConfig> recordFields(std::type_identity<ServerConfig>);
json::Fields<DiveraConfig> recordFields(std::type_identity<DiveraConfig>);
json::Fields<IngressConfig> recordFields(std::type_identity<IngressConfig>);
json::Fields<JournalConfig> recordFields(std::type_identity<JournalConfig>);
json::Fields<Mapping> recordFields(std::type_identity<Mapping>);
json::Fields<Config> recordFields(std::type_identity<Config>);

// The document of a JSON text; members the records do not name are ignored.
base::Result<Config> readConfig(std::string_view text);

// The document's JSON text, without a final line feed; the store writes it indented.
std::string writeConfig(const Config& cfg, json::Layout layout = json::Layout::Indented);

}  // namespace kestrune::config
