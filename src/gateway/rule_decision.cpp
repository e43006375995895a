#include "gateway/rule_decision.h"

#include "config/vocabulary.h"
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

}  // namespace kestrune::gateway
