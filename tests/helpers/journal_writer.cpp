// Test helper: records bursts of entries through a Journal in an endless loop,
// for the test that kills it at random moments. Entry n carries 1 + n % 5
// deliveries and says how many in its priority, so that an entry missing some
// of its deliveries would show. It prints "writing" once the journal is open.
// Usage: kestrune_journal_writer PATH
#include <cstdio>
#include <string>

#include "journal/journal.h"

using namespace kestrune;

namespace {

constexpr int kBurst = 300;

journal::Entry entry(long n) {
  const int deliveries = 1 + static_cast<int>(n % 5);
  journal::Entry e{.receivedAt = base::now(),
                   .source = "webhook",
                   .channel = "burst",
                   .title = "entry " + std::to_string(n),
                   .message = std::string(400, 'm'),
                   .priority = deliveries,
                   .raw = {.text = R"({"n":)" + std::to_string(n) + "}"},
                   .outcome = journal::Outcome::Delivered,
                   .replyStatus = 200};
  for (int d = 0; d < deliveries; ++d) {
    e.deliveries.push_back({.mappingId = "m" + std::to_string(d),
                            .method = "POST",
                            .path = "/api/v2/alarms",
                            .requestBody = std::string(300, 'b'),
                            .status = 200,
                            .response = R"({"success":true})"});
  }
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  auto journal = journal::Journal::open(argv[1], {});
  if (!journal) {
    std::fprintf(stderr, "open: %s\n", journal.error().text().c_str());
    return 1;
  }
  std::fputs("writing\n", stdout);
  std::fflush(stdout);
  for (long n = 0;; ++n) {
    (*journal)->record(entry(n));
    // Paced by the commits, so that the kill meets a writer in the middle of one.
    if (n % kBurst == kBurst - 1) {
      if (auto status = (*journal)->flush(); !status) {
        std::fprintf(stderr, "flush: %s\n", status.error().text().c_str());
        return 1;
      }
    }
  }
}
