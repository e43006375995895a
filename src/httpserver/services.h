// The service's long-lived objects, built once and in dependency order by the one
// function that start-up and every test fixture use: the configuration store, the
// Divera client reading its settings from the store, the delivery journal beside
// the configuration file, the outbox in the journal's database with its worker,
// the dispatcher over them, and the metrics. The logger and the clock belong to
// the caller; nothing here speaks HTTP.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "config/store.h"
#include "divera/client.h"
#include "gateway/dispatcher.h"
#include "gateway/outbox_worker.h"
#include "gateway/rule_memory.h"
#include "httpserver/dropped_report.h"
#include "httpserver/metrics.h"
#include "journal/journal.h"
#include "journal/outbox.h"

namespace kestrune::httpserver {

class Services {
 public:
  struct Options {
    std::string configPath;         // opened as config::Store::Open opens it
    base::Logger& logger;           // must outlive the services
    base::Clock clock = base::now;  // the time every handler reads
  };

  // Opens the store at `options.configPath` and the journal beside it (journalPath) with
  // the stored journal settings, and builds everything else over them. Fails with the
  // store's error, or the journal's for a database of a newer version, having built nothing.
  static base::Result<std::unique_ptr<Services>> build(Options options);

  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  config::Store& store() const { return *store_; }
  const divera::Client& divera() const { return divera_; }
  const gateway::Dispatcher& dispatcher() const { return dispatcher_; }
  journal::Journal& journal() const { return *journal_; }
  // The outbox and its worker; both null while the journal, whose file holds the outbox, is off.
  journal::Outbox* outbox() const { return outbox_.get(); }
  gateway::OutboxWorker* outboxWorker() const { return outboxWorker_.get(); }
  gateway::RuleMemory& ruleMemory() const { return *ruleMemory_; }
  Metrics& metrics() const { return *metrics_; }
  base::Logger& logger() const { return logger_; }
  const base::Clock& clock() const { return clock_; }

 private:
  Services(Options options, std::unique_ptr<config::Store> store, std::unique_ptr<journal::Journal> journal,
           std::string journalPath);

  base::Logger& logger_;
  const base::Clock clock_;
  // In the order of construction: each uses only those above it, and they end in reverse.
  // A new long-lived object (a journal, a worker, a registry) becomes a member below
  // those it uses, is built in the constructor and gets an accessor above.
  const std::unique_ptr<config::Store> store_;
  const divera::Client divera_;
  const std::unique_ptr<journal::Journal> journal_;
  const std::unique_ptr<journal::Outbox> outbox_;
  const gateway::ClientResender resender_;
  // Loaded from the journal, and writing to it what must outlive a restart.
  const std::shared_ptr<gateway::RuleMemory> ruleMemory_;
  // Stopped and joined before the journal it records into and the rule memory it tells end.
  const std::unique_ptr<gateway::OutboxWorker> outboxWorker_;
  const gateway::Dispatcher dispatcher_;
  const std::unique_ptr<Metrics> metrics_;
  const DroppedReport droppedReport_;
};

// The journal's database file of the configuration file at `configPath`: "journal.db" beside it.
std::string journalPath(const std::string& configPath);

}  // namespace kestrune::httpserver
