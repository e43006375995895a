/*
 * Counts requests into Prometheus families and renders them as text. The counting methods look up
 * a series by its label values in a MetricSeries, which creates it in the family on first use, and
 * then increment or observe it. Values that other parts of the service hold are not counted here
 * but read through callbacks each time text() runs, and are appended to what the registry
 * collected.
 */
#include "httpserver/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <mutex>
#include <vector>

#include "httpserver/metric_series.h"

namespace kestrune::httpserver {
namespace {

// From a quick answer to Divera's longest time-out (300 s), in seconds.
const prometheus::Histogram::BucketBoundaries kDurationBuckets = {0.05, 0.1, 0.25, 0.5, 1,   2.5,
                                                                  5,    10,  30,   60,  120, 300};

// "2xx", "4xx", ... for a status Divera sent; "none" when no answer came.
std::string_view statusClass(int64_t status) {
  static constexpr std::array<std::string_view, 5> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  // Keeps the index below within 0 to 4 and the label to six values, whatever number arrives.
  if (status < 100 || status > 599) return "none";
  // 204 gives 204 / 100 - 1 = 1, "2xx"; 599 gives 4, "5xx".
  return kClasses[static_cast<size_t>(status / 100 - 1)];
}

// Wraps one reading as a family with a single unlabelled metric. It fits counters and gauges only:
// the value of any type but Counter is stored as a gauge.
prometheus::MetricFamily single(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return {.name = std::move(name), .help = std::move(help), .type = type, .metric = {std::move(metric)}};
}

}  // namespace

struct Metrics::Impl {
  explicit Impl(Readings r)
      : readings(std::move(r)),
        ingress(prometheus::BuildCounter()
                    .Name("kestrune_ingress_requests_total")
                    .Help("Ingress requests that passed the token check, by source and outcome.")
                    .Register(registry)),
        refused(prometheus::BuildCounter()
                    .Name("kestrune_ingress_refused_total")
                    .Help("Ingress requests refused for a missing or wrong token, by source.")
                    .Register(registry)),
        divera(
            prometheus::BuildCounter()
                .Name("kestrune_divera_requests_total")
                .Help("Requests to Divera 24/7 creating an alarm, event or news, by kind and status class.")
                .Register(registry)),
        duration(prometheus::BuildHistogram()
                     .Name("kestrune_divera_request_duration_seconds")
                     .Help("How long Divera 24/7 took to answer a request creating an object, by kind.")
                     .Register(registry)) {}

  const Readings readings;
  // Must stay declared above the family references: members are initialised in declaration order,
  // and each Register call needs a finished registry.
  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& ingress;
  prometheus::Family<prometheus::Counter>& refused;
  prometheus::Family<prometheus::Counter>& divera;
  prometheus::Family<prometheus::Histogram>& duration;
  // These hold pointers to metrics the families own, so a metric must not be removed from its
  // family while this object lives.
  MetricSeries<prometheus::Counter> ingressSeries, refusedSeries, diveraSeries;
  MetricSeries<prometheus::Histogram> durationSeries;

  // Mutable, so that a reader with const access can lock it too.
  mutable std::mutex mu;
  std::function<size_t()> workers;  // guarded by mu
};

Metrics::Metrics(Readings readings) : impl_(std::make_unique<Impl>(std::move(readings))) {}

// Defined here because deleting through the unique_ptr needs the complete Impl.
Metrics::~Metrics() = default;

void Metrics::countIngress(std::string_view source, std::string_view outcome) {
  Impl& m = *impl_;
  m.ingressSeries
      .find(
          source, outcome,
          [&]() -> auto& {
            // Runs only when the list lacks the pair. For labels it already has, the family
            // returns the existing counter, so calling it again loses no counts.
            return m.ingress.Add({{"source", std::string(source)}, {"outcome", std::string(outcome)}});
          })
      .Increment();
}

void Metrics::countRefused(std::string_view source) {
  Impl& m = *impl_;
  // Refusals have one label, so the second half of the lookup key is left empty.
  m.refusedSeries
      .find(
          source, {},
          [&]() -> auto& {
            return m.refused.Add({{"source", std::string(source)}});
          })
      .Increment();
}

void Metrics::countDivera(std::string_view kind, int64_t status, std::chrono::microseconds duration) {
  Impl& m = *impl_;
  const std::string_view cls = statusClass(status);
  m.diveraSeries
      .find(
          kind, cls,
          [&]() -> auto& {
            return m.divera.Add({{"kind", std::string(kind)}, {"status", std::string(cls)}});
          })
      .Increment();
  // Durations are split by kind alone, and requests without an answer are observed as well.
  m.durationSeries
      .find(
          kind, {},
          [&]() -> auto& {
            return m.duration.Add({{"kind", std::string(kind)}}, kDurationBuckets);
          })
      .Observe(std::chrono::duration<double>(duration).count());
}

// Replaces an earlier callback; until the first call, text() leaves the worker gauge out.
void Metrics::watchWorkers(std::function<size_t()> count) {
  std::lock_guard lock(impl_->mu);
  impl_->workers = std::move(count);
}

std::string Metrics::text() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families = impl_->registry.Collect();
  const Readings& r = impl_->readings;
  // An empty callback leaves its family out instead of reporting a zero.
  if (r.journalDropped) {
    families.push_back(single("kestrune_journal_dropped_records_total",
                              "Journal records dropped because the writer's queue was full.",
                              MetricType::Counter, static_cast<double>(r.journalDropped())));
  }
  if (r.journalBytes) {
    families.push_back(single("kestrune_journal_bytes", "Size of the journal's database and write-ahead log.",
                              MetricType::Gauge, static_cast<double>(r.journalBytes())));
  }
  std::function<size_t()> workers;
  {
    // The callback is copied under the lock and called after it is released, so a slow one does
    // not hold up watchWorkers. A replaced callback may thus still run once more, and what it
    // refers to must live that long.
    std::lock_guard lock(impl_->mu);
    workers = impl_->workers;
  }
  if (workers) {
    families.push_back(single("kestrune_worker_threads", "Threads of the request worker pool, busy or idle.",
                              MetricType::Gauge, static_cast<double>(workers())));
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace kestrune::httpserver
