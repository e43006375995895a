// The step before anything of a matched mapping goes to Divera: whether the mapping
// applies to the message at all (its condition), and if so whether it creates an
// object, closes the newest open alarm of its key, or is held back (a repeat within
// its window, its hourly cap, no open alarm to close); and the step after Divera
// answered, which tells the rule memory how it went. Internal to gateway.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time_zone.h"
#include "config/config.h"
#include "divera/client.h"
#include "gateway/payload.h"
#include "gateway/rule_memory.h"
#include "journal/records.h"
#include "model/model.h"
#include "tmpl/template.h"
#include "tmpl/value.h"

namespace kestrune::gateway {

enum class Way {
  Skip,    // the condition is false: the mapping does not match
  Hold,    // matched, but nothing is sent; see reason
  Create,  // a new object
  Close,   // closes alarmId
};

struct Decision {
  Way way = Way::Create;
  std::string key{};                 // the key's digest; empty when the mapping keeps none
  Admission admission{};             // what the memory granted, for release
  std::optional<int64_t> alarmId{};  // Close, and Hold for want of an open alarm: none
  Hold hold = Hold::None;            // Hold: a repeat or the cap, else nothing open to close
  std::string reason{};              // Hold: why, in German, for the sender and the journal
};

// Record: the memory counts the request and marks the key (the dispatcher). Peek: it
// only answers (the preview).
enum class Commit { Record, Peek };

// Decides what `mapping` (with its parsed `templates`) does with `message`, whose
// template data is `data`, rendering within `budget`. Fails when its condition or key
// template fails.
base::Result<Decision> decide(const config::Mapping& mapping, const MappingTemplates& templates,
                              const model::InboundMessage& message, const tmpl::Value& data,
                              const base::TimeZone& zone, tmpl::Budget& budget, RuleMemory& memory,
                              Commit commit);

// Brings `memory` up to date with how the request that `decision` admitted for mapping
// `mappingId` went, as `record` and `sent` tell: an alarm created under a key is
// remembered, a closed one forgotten, the key of a send that failed for certain
// unmarked. True when a close failed only because Divera no longer knows the alarm
// open, which is no failure: nothing is left to do.
bool settle(RuleMemory& memory, std::string_view mappingId, const Decision& decision,
            const journal::Delivery& record, const divera::Result& sent);

}  // namespace kestrune::gateway
