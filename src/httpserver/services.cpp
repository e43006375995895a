#include "httpserver/services.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace kestrune::httpserver {
namespace {

constexpr std::string_view kJournalFileName = "journal.db";

// The database and its write-ahead log, as far as they exist.
int64_t journalBytes(const std::string& path) {
  int64_t total = 0;
  for (const std::string& file : {path, path + "-wal"}) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (!error) total += static_cast<int64_t>(size);
  }
  return total;
}

// What the journal remembered for the rules of repeating senders. A journal that cannot
// be read now costs the memory of repeats, not the service.
std::shared_ptr<gateway::RuleMemory> loadRuleMemory(journal::Journal& journal, base::Logger& logger,
                                                    const base::Clock& clock) {
  auto remembered = journal.remembered();
  if (!remembered) logger.print("journal: repeat marks not loaded: " + remembered.error().text());
  return std::make_shared<gateway::RuleMemory>(
      remembered.value_or(journal::Remembered{}),
      gateway::RuleMemory::Hooks{.clock = clock,
                                 .persist = [&journal](journal::Record r) { journal.record(std::move(r)); }});
}

}  // namespace

std::string journalPath(const std::string& configPath) {
  return (std::filesystem::path(configPath).parent_path() / kJournalFileName).lexically_normal().string();
}

base::Result<std::unique_ptr<Services>> Services::build(Options options) {
  auto store = config::Store::Open(options.configPath);
  if (!store) return base::fail(std::move(store.error()));
  const config::JournalConfig settings = config::journalSettings(*(*store)->snapshot());
  std::string path = journalPath(options.configPath);
  base::Logger& logger = options.logger;
  auto journal = journal::Journal::open(
      path,
      {.enabled = settings.Enabled,
       .retentionDays = settings.RetentionDays,
       .maxEntries = settings.MaxEntries},
      {.clock = options.clock, .log = [&logger](std::string_view line) { logger.print(line); }});
  if (!journal) return base::fail(base::wrap("journal " + path + ": ", std::move(journal.error())));
  // Not make_unique: the constructor is private.
  return std::unique_ptr<Services>(
      new Services(std::move(options), std::move(*store), std::move(*journal), std::move(path)));
}

Services::Services(Options options, std::unique_ptr<config::Store> store,
                   std::unique_ptr<journal::Journal> journal, std::string journalPath)
    : logger_(options.logger),
      clock_(std::move(options.clock)),
      store_(std::move(store)),
      // The client asks for its settings on every call, so a saved change applies to the next one.
      divera_([store = store_.get()] { return store->snapshot()->Divera; }),
      journal_(std::move(journal)),
      ruleMemory_(loadRuleMemory(*journal_, logger_, clock_)),
      dispatcher_(gateway::Dispatcher::New(*store_, divera_, ruleMemory_)),
      metrics_(std::make_unique<Metrics>(Metrics::Readings{
          .journalBytes = [path = std::move(journalPath)] { return journalBytes(path); },
          .journalDropped = [j = journal_.get()] { return j->dropped(); },
      })),
      droppedReport_(*journal_, logger_) {}

}  // namespace kestrune::httpserver
