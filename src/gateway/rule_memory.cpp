/*
 * Decides whether a mapping may send a key now and keeps the send marks, request times and open
 * alarms behind that answer. admit() and peek() share decide(), which only reads; admit() then
 * records the outcome under the same lock. A granted Admission carries its time and the key's
 * previous mark, and release() needs both to undo the mark. Alarms enter through opened(), are
 * found by newestOpen() and leave through closed(). The persist hook runs with mu_ held, so it
 * must not call back into this object.
 */
#include "gateway/rule_memory.h"

#include <algorithm>
#include <utility>

#include "gateway/limits.h"

namespace kestrune::gateway {
namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kHourUs = 3600 * kMicrosPerSecond;
// Marks loaded from the journal carry no window; the longest a mapping may have keeps
// them from being swept before the journal itself lets them go.
constexpr int64_t kLoadedWindowUs = int64_t{365} * 24 * kHourUs;

// Cuts off what is below a microsecond. A time that came from instant() converts back exactly, and
// release() relies on that to recognise its own mark.
int64_t micros(base::Instant t) {
  return t.seconds * kMicrosPerSecond + t.nanos / 1000;
}

base::Instant instant(int64_t us) {
  int64_t seconds = us / kMicrosPerSecond;
  int64_t rest = us % kMicrosPerSecond;
  // Division truncates toward zero, so a negative time needs a borrow: -1 gives seconds 0 and rest
  // -1, which becomes second -1 with 999,999 microseconds.
  if (rest < 0) {
    rest += kMicrosPerSecond;
    --seconds;
  }
  return {.seconds = seconds, .nanos = static_cast<int32_t>(rest * 1000)};
}

std::string markKey(std::string_view mappingId, std::string_view key) {
  std::string out(mappingId);
  out += '\n';
  out += key;
  return out;
}

}  // namespace

RuleMemory::RuleMemory(const journal::Remembered& remembered, Hooks hooks) : hooks_(std::move(hooks)) {
  for (const journal::KeySent& k : remembered.sent) {
    // The key must be put together as in markKey(), or loaded marks would not be found. Of two
    // entries with the same key, emplace keeps the first.
    marks_.emplace(k.mappingId + '\n' + k.key, Mark{.sentUs = micros(k.at), .windowUs = kLoadedWindowUs});
  }
  for (const journal::KeyAlarm& a : remembered.open) {
    open_[a.key].push_back(OpenAlarm{.id = a.alarmId, .createdUs = micros(a.at)});
    ++openCount_;
  }
  // newestOpen() takes the last alarm and opened() drops the first, so every list has to run from
  // oldest to newest.
  for (auto& [key, alarms] : open_) {
    std::ranges::sort(alarms, {}, &OpenAlarm::createdUs);
  }
}

int64_t RuleMemory::nowUs() const {
  return micros(hooks_.clock());
}

void RuleMemory::persist(journal::Record record) const {
  // The hook may be empty, as it is by default; calling an empty std::function would throw.
  if (hooks_.persist) hooks_.persist(std::move(record));
}

// Needs mu_ held. The repeat is checked before the cap, so a key that fails both is reported as
// Repeated.
Admission RuleMemory::decide(const config::Mapping& mapping, const std::string& markKey, int64_t now) const {
  Admission out;
  out.at = instant(now);
  if (mapping.RepeatS > 0) {
    if (const auto mark = marks_.find(markKey); mark != marks_.end()) {
      // Uses the mapping's present RepeatS, not the window stored in the mark. Sent at second 100
      // with RepeatS 60, the key is held through second 159 and free at exactly 160.
      const int64_t until = mark->second.sentUs + mapping.RepeatS * kMicrosPerSecond;
      if (now < until) return Admission{.hold = Hold::Repeated, .until = instant(until)};
      out.previous = instant(mark->second.sentUs);
    }
  }
  if (mapping.MaxPerHour > 0) {
    if (const auto found = requests_.find(mapping.ID); found != requests_.end()) {
      const Requests& r = found->second;
      // Requests an hour old or older no longer count. With a cap of 3 and requests at minutes 0,
      // 10 and 30, one at minute 50 is held until minute 60, when the first drops out.
      const auto first = std::ranges::upper_bound(r.atUs, now - kHourUs);
      if (r.atUs.end() - first >= mapping.MaxPerHour) {
        return Admission{.hold = Hold::Capped,
                         .until = instant(*first + kHourUs),
                         .logCap = !r.loggedUs || now - *r.loggedUs >= kHourUs};
      }
    }
  }
  return out;
}

Admission RuleMemory::admit(const config::Mapping& mapping, std::string_view key) {
  // A mapping without repeats or a cap has nothing to count or mark: every request of
  // every thread would wait for the lock for nothing.
  if (mapping.RepeatS <= 0 && mapping.MaxPerHour <= 0) return Admission{.at = instant(nowUs())};
  const std::string mk = markKey(mapping.ID, key);
  std::lock_guard lock(mu_);
  // Read under the lock, so that threads append their times in the order they got it; atUs stays
  // sorted for the binary search as long as the clock does not step back.
  const int64_t now = nowUs();
  Admission out = decide(mapping, mk, now);
  // A held repeat leaves the mark as it is, so the window runs from the last admitted send and
  // constant repeating does not extend it.
  if (out.hold == Hold::Repeated) return out;
  if (out.hold == Hold::Capped) {
    Requests& r = requests_[mapping.ID];
    // An hour without a held delivery ends a stretch: holds at 10:00 and 10:40 share the start
    // 10:00, while the next at 11:50 starts anew.
    if (!r.heldSince || now - r.lastHeldUs >= kHourUs) r.heldSince = now;
    r.lastHeldUs = now;
    if (out.logCap) r.loggedUs = now;
    return out;
  }
  if (mapping.MaxPerHour > 0) {
    std::deque<int64_t>& at = requests_[mapping.ID].atUs;
    while (!at.empty() && at.front() <= now - kHourUs) at.pop_front();
    at.push_back(now);
  }
  if (mapping.RepeatS > 0) {
    marks_[mk] = Mark{.sentUs = now, .windowUs = mapping.RepeatS * kMicrosPerSecond};
    persist(journal::KeySent{.mappingId = mapping.ID, .key = std::string(key), .at = out.at});
    // Expired marks may stay until the limit is passed; decide() compares times itself, so they
    // hold nothing back.
    if (marks_.size() > limits::kMaxRepeatMarks) sweepMarks(now);
  }
  return out;
}

Admission RuleMemory::peek(const config::Mapping& mapping, std::string_view key) const {
  std::lock_guard lock(mu_);
  return decide(mapping, markKey(mapping.ID, key), nowUs());
}

void RuleMemory::release(std::string_view mappingId, std::string_view key, const Admission& admitted) {
  if (!admitted.admitted()) return;
  const std::string mk = markKey(mappingId, key);
  std::lock_guard lock(mu_);
  const auto mark = marks_.find(mk);
  // A later send of the same key has marked it since; that mark stands.
  if (mark == marks_.end() || mark->second.sentUs != micros(admitted.at)) return;
  journal::KeySent back{.mappingId = std::string(mappingId), .key = std::string(key)};
  if (admitted.previous) {
    // The earlier window had already passed when this send was admitted, so with an unchanged
    // RepeatS the next try gets through.
    mark->second.sentUs = micros(*admitted.previous);
    back.at = *admitted.previous;
  } else {
    marks_.erase(mark);
    back.forget = true;
  }
  persist(std::move(back));
}

void RuleMemory::sweepMarks(int64_t now) {
  std::erase_if(marks_, [now](const auto& m) { return m.second.sentUs + m.second.windowUs <= now; });
  if (marks_.size() <= limits::kMaxRepeatMarks) return;
  // Every mark is still in its window: the oldest go, which lets their repeats through
  // rather than letting a sender's variety of keys take all memory.
  std::vector<std::pair<int64_t, std::string>> byAge;
  byAge.reserve(marks_.size());
  for (const auto& [k, mark] : marks_) byAge.emplace_back(mark.sentUs, k);
  const size_t excess = marks_.size() - limits::kMaxRepeatMarks;
  // Brings the oldest marks to the front without a full sort: with 7 marks and a limit of 5, the
  // first two entries are the ones to erase.
  std::ranges::nth_element(byAge, byAge.begin() + static_cast<std::ptrdiff_t>(excess));
  for (size_t i = 0; i < excess; ++i) marks_.erase(byAge[i].second);
}

void RuleMemory::opened(std::string_view mappingId, std::string_view key, int64_t id) {
  std::lock_guard lock(mu_);
  const int64_t now = nowUs();
  open_[std::string(key)].push_back(OpenAlarm{.id = id, .createdUs = now});
  ++openCount_;
  persist(journal::KeyAlarm{
      .key = std::string(key), .alarmId = id, .mappingId = std::string(mappingId), .at = instant(now)});
  if (openCount_ <= limits::kMaxOpenAlarms) return;
  // The oldest open alarm of all is forgotten (rare: a hundred thousand alarms open).
  auto oldest = open_.begin();
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    // Comparing first elements is enough because each list is sorted, and front() is valid because
    // a list that becomes empty is removed at once.
    if (it->second.front().createdUs < oldest->second.front().createdUs) oldest = it;
  }
  oldest->second.erase(oldest->second.begin());
  if (oldest->second.empty()) open_.erase(oldest);
  --openCount_;
}

// Looks by key alone, so a mapping can find an alarm that another mapping opened under the same
// key.
std::optional<int64_t> RuleMemory::newestOpen(std::string_view key) const {
  std::lock_guard lock(mu_);
  const auto found = open_.find(std::string(key));
  if (found == open_.end()) return std::nullopt;
  return found->second.back().id;
}

void RuleMemory::closed(std::string_view key, int64_t id) {
  std::lock_guard lock(mu_);
  const auto found = open_.find(std::string(key));
  if (found != open_.end()) {
    const size_t before = found->second.size();
    std::erase_if(found->second, [id](const OpenAlarm& a) { return a.id == id; });
    // Falls by what was really erased, which is zero when opened() had already dropped the alarm
    // to keep the limit.
    openCount_ -= before - found->second.size();
    if (found->second.empty()) open_.erase(found);
  }
  // Persisted even when memory did not hold the alarm, so the closing is recorded in any case.
  persist(journal::KeyAlarm{.key = std::string(key), .alarmId = id, .closed = true});
}

std::vector<CappedMapping> RuleMemory::capped() const {
  std::lock_guard lock(mu_);
  const int64_t now = nowUs();
  std::vector<CappedMapping> out;
  for (const auto& [id, r] : requests_) {
    if (!r.heldSince || now - r.lastHeldUs >= kHourUs) continue;
    const auto first = std::ranges::upper_bound(r.atUs, now - kHourUs);
    // With no request left in the last hour, one is free now.
    const int64_t until = first == r.atUs.end() ? now : *first + kHourUs;
    out.push_back(CappedMapping{.mappingId = id, .since = instant(*r.heldSince), .until = instant(until)});
  }
  std::ranges::sort(out, {}, &CappedMapping::mappingId);
  return out;
}

}  // namespace kestrune::gateway
