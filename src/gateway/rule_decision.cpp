#include "gateway/rule_decision.h"

#include "config/vocabulary.h"
#include "gateway/delivery_record.h"
#include "gateway/rule_templates.h"

namespace kestrune::gateway {
namespace {

// A key is worth its rendering only where something is remembered under it: repeat
// suppression, closing, and the alarms a closing rule may look for later.
bool keepsKey(const config::Mapping& mapping, const config::TargetKind* target) {
  if (mapping.RepeatS > 0) return true;
  if (target == nullptr) return false;
  return target->action == config::TargetAction::Close ||
         (target->kind == "alarms" && !mapping.KeyTemplate.empty());
}

std::string holdReason(const Admission& admission) {
  if (admission.hold == Hold::Capped) return "Limit erreicht";
  return "Wiederholung, erneut ab " + base::formatRFC3339(admission.until);
}

// Divera no longer knows the alarm, or it is closed already: nothing is left to do,
// and sending the same again would get the same answer.
bool alarmGone(const divera::Result& sent) {
  return sent.error && (sent.error->kind() == base::ErrorKind::NotFound ||
                        sent.error->kind() == base::ErrorKind::InvalidInput);
}

}  // namespace

base::Result<Decision> decide(const config::Mapping& mapping, const MappingTemplates& templates,
                              const model::InboundMessage& message, const tmpl::Value& data,
                              const base::TimeZone& zone, tmpl::Budget& budget, RuleMemory& memory,
                              Commit commit) {
  auto admits = conditionAdmits(templates, data, zone, budget);
  if (!admits) return base::fail(std::move(admits.error()));
  if (!*admits) return Decision{.way = Way::Skip};

  const config::TargetKind* target = config::findTargetKind(mapping.Target);
  const bool closes = target && target->action == config::TargetAction::Close;
  Decision out{.way = closes ? Way::Close : Way::Create};
  if (keepsKey(mapping, target)) {
    auto key = repeatKey(templates, message, data, zone, budget);
    if (!key) return base::fail(std::move(key.error()));
    out.key = std::move(*key);
  }
  if (closes) {
    // Looked up before the cap is asked, so that a close with nothing to close costs no request.
    out.alarmId = memory.newestOpen(out.key);
    if (!out.alarmId) {
      out.way = Way::Hold;
      out.reason = "Kein offener Alarm mit diesem Schlüssel";
      return out;
    }
  }
  out.admission = commit == Commit::Record ? memory.admit(mapping, out.key) : memory.peek(mapping, out.key);
  if (!out.admission.admitted()) {
    out.way = Way::Hold;
    out.hold = out.admission.hold;
    out.reason = holdReason(out.admission);
  }
  return out;
}

bool settle(RuleMemory& memory, std::string_view mappingId, const Decision& decision,
            const journal::Delivery& record, const divera::Result& sent) {
  if (decision.way == Way::Close && (sent.ok() || alarmGone(sent))) {
    // A dry run closes nothing, so the alarm stays open for the real close.
    if (!sent.dryRun) memory.closed(decision.key, *decision.alarmId);
    return sent.error.has_value();
  }
  if (sent.ok() && record.objectId && !decision.key.empty() && record.kind == journal::DeliveryKind::Alarm) {
    memory.opened(mappingId, decision.key, *record.objectId);
  } else if (failedForCertain(record)) {
    // The sender's next try is no repeat; after a time-out Divera may have acted, and the mark stays.
    memory.release(mappingId, decision.key, decision.admission);
  }
  return false;
}

}  // namespace kestrune::gateway
