#include "base/time_zone.h"
#include "config/vocabulary.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"

namespace kestrune::httpserver {
namespace {

json::Value vocabularyDocument() {
  json::Array sources;
  for (const config::SourceWord& source : config::kSourceWords) {
    if (!source.offered) continue;
    sources.push_back(json::Object{{"word", source.word}, {"label", source.label}});
  }
  json::Array targets;
  for (const config::TargetKind& target : config::kTargetKinds) {
    json::Array aliases(target.aliases.begin(), target.aliases.end());
    json::Object row{{"word", target.word}, {"aliases", std::move(aliases)}, {"label", target.label}};
    // The editor asks for a key where a rule closes alarms instead of creating objects.
    if (target.action == config::TargetAction::Close) row["action"] = "close";
    targets.push_back(std::move(row));
  }
  const std::vector<std::string>& zones = base::TimeZone::names();
  return json::Object{{"sources", std::move(sources)},
                      {"targets", std::move(targets)},
                      {"time_zones", json::Array(zones.begin(), zones.end())}};
}

}  // namespace

http::Response Server::apiVocabulary(const http::Request&) const {
  // The tables are fixed at build time and the zone database is read once, so the
  // text is made once.
  static const std::string text = json::write(vocabularyDocument());
  return jsonReply(200, text);
}

}  // namespace kestrune::httpserver
