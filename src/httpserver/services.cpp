/*
 * Opens the configuration store, then the journal with the settings found in it, and wires
 * everything else over those two. Failures that can stop start-up are returned before the
 * constructor runs; an unreadable memory of repeats is only logged. The parts are joined by raw
 * pointers, references and small lambdas, so each must be destroyed before what it points to,
 * which the member order ensures. A disabled journal yields no outbox, and that null travels on:
 * no worker, no wake-up, no outbox readings.
 */
#include "httpserver/services.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrune::httpserver {
namespace {

constexpr std::string_view kJournalFileName = "journal.db";

// The database and its write-ahead log, as far as they exist.
int64_t journalBytes(const std::string& path) {
  // A file that is missing or cannot be read adds nothing: with a 4096-byte database and no log
  // file the result is 4096. The error_code overload keeps file_size from throwing, and its return
  // value on failure is a huge number that must not be added.
  int64_t total = 0;
  for (const std::string& file : {path, path + "-wal"}) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (!error) total += static_cast<int64_t>(size);
  }
  return total;
}

// Attempts the outbox's worker runs at once: enough to drain a backlog quickly,
// few enough that a recovering Divera is not met by a storm.
size_t outboxConcurrency() {
  // hardware_concurrency may return 0 when the count is unknown, so the floor also covers that
  // case: 0 or 2 gives 4, 16 gives 16.
  return std::max<size_t>(4, std::thread::hardware_concurrency());
}

// Null stands for a disabled journal, and the helpers below test for it instead of asking the
// journal again.
std::unique_ptr<journal::Outbox> openOutbox(const journal::Journal& journal, std::string path,
                                            base::Clock clock) {
  if (!journal.enabled()) return nullptr;
  return std::make_unique<journal::Outbox>(std::move(path), std::move(clock));
}

// The worker keeps pointers and references to what it is given, so all of it must outlive the
// worker. Its Divera settings are read from a new snapshot on each call and returned by value, so
// nothing refers to a snapshot already released.
std::unique_ptr<gateway::OutboxWorker> startWorker(journal::Outbox* outbox, journal::Journal& journal,
                                                   const gateway::Resender& resender,
                                                   gateway::RuleMemory& memory, const config::Store& store,
                                                   base::Clock clock, base::Logger& logger) {
  if (!outbox) return nullptr;
  return std::make_unique<gateway::OutboxWorker>(gateway::OutboxWorker::Settings{
      .outbox = outbox,
      .journal = &journal,
      .resender = &resender,
      .memory = &memory,
      .divera = [&store] { return store.snapshot()->Divera; },
      .clock = std::move(clock),
      .concurrency = outboxConcurrency(),
      .log = [&logger](std::string_view line) { logger.print(line); },
  });
}

// The callback captures the worker's raw pointer, so the worker must outlive the queue's holder;
// with a null worker it does nothing.
gateway::RetryQueue retryQueue(journal::Outbox* outbox, gateway::OutboxWorker* worker, base::Clock clock) {
  return {.outbox = outbox, .clock = std::move(clock), .jitter = gateway::drawJitter, .queued = [worker] {
            if (worker) worker->wake();
          }};
}

// The metrics' readings of the outbox; none while there is no outbox.
std::function<std::optional<int64_t>()> outboxWaiting(const journal::Outbox* outbox) {
  if (!outbox) return {};
  return [outbox] { return outbox->waitingCount(); };
}

// Taking the counter as a member function pointer lets one helper serve both attempts and expired.
// The empty function returned without a worker would throw if called, so it has to be tested
// first.
std::function<uint64_t()> outboxCounter(const gateway::OutboxWorker* worker,
                                        uint64_t (gateway::OutboxWorker::*count)() const) {
  if (!worker) return {};
  return [worker, count] { return (worker->*count)(); };
}

// What the journal remembered for the rules of repeating senders. A journal that cannot
// be read now costs the memory of repeats, not the service.
std::shared_ptr<gateway::RuleMemory> loadRuleMemory(journal::Journal& journal, base::Logger& logger,
                                                    const base::Clock& clock) {
  // On failure value_or supplies an empty memory, and new marks are still handed to the journal
  // through the persist hook.
  auto remembered = journal.remembered();
  if (!remembered) logger.print("journal: repeat marks not loaded: " + remembered.error().text());
  return std::make_shared<gateway::RuleMemory>(
      remembered.value_or(journal::Remembered{}),
      gateway::RuleMemory::Hooks{.clock = clock,
                                 .persist = [&journal](journal::Record r) { journal.record(std::move(r)); }});
}

}  // namespace

std::string journalPath(const std::string& configPath) {
  // "conf/app.json" gives "conf/journal.db"; a bare "app.json" has an empty parent and gives
  // "journal.db", as does "./app.json" once normalised.
  return (std::filesystem::path(configPath).parent_path() / kJournalFileName).lexically_normal().string();
}

base::Result<std::unique_ptr<Services>> Services::build(Options options) {
  auto store = config::Store::Open(options.configPath);
  if (!store) return base::fail(std::move(store.error()));
  // Read once, here: this code does not apply later changes to the journal settings to the open
  // journal.
  const config::JournalConfig settings = config::journalSettings(*(*store)->snapshot());
  std::string path = journalPath(options.configPath);
  base::Logger& logger = options.logger;
  auto journal = journal::Journal::open(
      path,
      {.enabled = settings.Enabled,
       .retentionDays = settings.RetentionDays,
       .maxEntries = settings.MaxEntries},
      {.clock = options.clock, .log = [&logger](std::string_view line) { logger.print(line); }});
  // The path is still needed for this message, so it is moved only in the constructor call below.
  if (!journal) return base::fail(base::wrap("journal " + path + ": ", std::move(journal.error())));
  // Not make_unique: the constructor is private.
  return std::unique_ptr<Services>(
      new Services(std::move(options), std::move(*store), std::move(*journal), std::move(path)));
}

// Initialisers run in the order the members are declared in the class, whatever their order here.
// The outbox therefore copies journalPath before the metrics reading moves it away; swapping those
// members would give the outbox an emptied path.
Services::Services(Options options, std::unique_ptr<config::Store> store,
                   std::unique_ptr<journal::Journal> journal, std::string journalPath)
    : logger_(options.logger),
      clock_(std::move(options.clock)),
      store_(std::move(store)),
      // The client asks for its settings on every call, so a saved change applies to the next one.
      divera_([store = store_.get()] { return store->snapshot()->Divera; }),
      journal_(std::move(journal)),
      outbox_(openOutbox(*journal_, journalPath, clock_)),
      resender_(divera_),
      ruleMemory_(loadRuleMemory(*journal_, logger_, clock_)),
      outboxWorker_(startWorker(outbox_.get(), *journal_, resender_, *ruleMemory_, *store_, clock_, logger_)),
      dispatcher_(gateway::Dispatcher::New(*store_, divera_, ruleMemory_,
                                           retryQueue(outbox_.get(), outboxWorker_.get(), clock_))),
      metrics_(std::make_unique<Metrics>(Metrics::Readings{
          .journalBytes = [path = std::move(journalPath)] { return journalBytes(path); },
          .journalDropped = [j = journal_.get()] { return j->dropped(); },
          .outboxWaiting = outboxWaiting(outbox_.get()),
          .outboxAttempts = outboxCounter(outboxWorker_.get(), &gateway::OutboxWorker::attempts),
          .outboxExpired = outboxCounter(outboxWorker_.get(), &gateway::OutboxWorker::expired),
      })),
      droppedReport_(*journal_, logger_) {}

}  // namespace kestrune::httpserver
