// The service's Prometheus metrics: counters of ingress requests, refused senders
// and Divera requests, a histogram of how long Divera took, and the figures read at
// each scrape (the journal's size and dropped records, the outbox's depth, attempts
// and expired deliveries, worker threads), written in
// the text exposition format by prometheus-cpp. Serving them is metrics_api.cpp's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::httpserver {

class Metrics {
 public:
  // What a scrape reads besides the counters; a reading left empty leaves its metric out.
  struct Readings {
    std::function<int64_t()> journalBytes{};
    std::function<uint64_t()> journalDropped{};
    // Deliveries waiting in the outbox; nothing while the outbox cannot be read.
    std::function<std::optional<int64_t>()> outboxWaiting{};
    std::function<uint64_t()> outboxAttempts{};  // attempts the outbox's worker made
    std::function<uint64_t()> outboxExpired{};   // deliveries whose retry window passed
  };

  explicit Metrics(Readings readings);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One ingress request of `source` that passed the token check, with its journal outcome.
  void countIngress(std::string_view source, std::string_view outcome);
  // One ingress request of `source` turned away for its token.
  void countRefused(std::string_view source);
  // One request to Divera creating a `kind` ("alarm", "event", "news") answered with
  // HTTP `status` (0 when no answer came) after `duration`.
  void countDivera(std::string_view kind, int64_t status, std::chrono::microseconds duration);
  // From now on each scrape reads the number of worker threads from `count`; safe from any thread.
  void watchWorkers(std::function<size_t()> count);

  // Every metric in the Prometheus text format, version 0.0.4.
  std::string text() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The Content-Type of Metrics::text().
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kestrune::httpserver
