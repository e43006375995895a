/*
 * Opens the journal and passes each call on to one of two parts: records, counters and status go
 * to the Writer, queries to the Reader. A disabled journal has neither, so each method that needs
 * one checks its pointer first and gives a neutral answer or an error.
 */
#include "journal/journal.h"

#include "journal/schema.h"
#include "journal/writer.h"

namespace kestrune::journal {
namespace {

base::Error disabled() {
  return base::Error("the journal is disabled");
}

}  // namespace

Journal::Journal(base::Clock clock, std::unique_ptr<Reader> reader, std::unique_ptr<Writer> writer)
    : clock_(std::move(clock)), reader_(std::move(reader)), writer_(std::move(writer)) {}

// Defined here, where Writer is a complete type. Members go in reverse order, so the writer ends
// while the reader that its hook calls still exists.
Journal::~Journal() = default;

base::Result<std::unique_ptr<Journal>> Journal::open(std::string path, Options options, Hooks hooks) {
  if (!options.enabled)
    return std::unique_ptr<Journal>(new Journal(std::move(hooks.clock), nullptr, nullptr));
  auto opened = openJournal(path, hooks.clock);
  // Any other failure stays in `opened` and is handed to the Writer, so the caller still gets a
  // journal.
  if (!opened && isNewerSchema(opened.error())) return base::fail(std::move(opened.error()));
  auto reader = std::make_unique<Reader>(path);
  // The reader has copied the path by now, so it can be moved. The hook keeps a raw pointer, which
  // stays valid when the unique_ptr moves into the Journal.
  Writer::Settings settings{.path = std::move(path),
                            .retentionDays = options.retentionDays,
                            .maxEntries = options.maxEntries,
                            .clock = hooks.clock,
                            .log = std::move(hooks.log),
                            .reopened = [r = reader.get()] { r->reopen(); }};
  auto writer = std::make_unique<Writer>(std::move(settings), std::move(opened));
  return std::unique_ptr<Journal>(new Journal(std::move(hooks.clock), std::move(reader), std::move(writer)));
}

void Journal::record(Record record) {
  if (writer_) writer_->record(std::move(record));
}

bool Journal::admits() {
  return writer_ && writer_->admits();
}

std::optional<int64_t> Journal::reserveEntryId() {
  return writer_ ? writer_->reserveEntryId() : std::nullopt;
}

base::Status Journal::flush() {
  return writer_ ? writer_->flush() : base::Status();
}

std::string Journal::status() const {
  return writer_ ? writer_->status() : "disabled";
}

uint64_t Journal::dropped() const {
  return writer_ ? writer_->dropped() : 0;
}

uint64_t Journal::takeDropped() {
  return writer_ ? writer_->takeDropped() : 0;
}

uint64_t Journal::transactions() const {
  return writer_ ? writer_->transactions() : 0;
}

base::Result<Page> Journal::list(const Filter& filter) const {
  if (!reader_) return base::fail(disabled());
  return reader_->list(filter);
}

base::Result<std::optional<StoredEntry>> Journal::entry(int64_t id) const {
  if (!reader_) return base::fail(disabled());
  return reader_->entry(id);
}

base::Result<Remembered> Journal::remembered() const {
  if (!reader_) return Remembered{};
  return reader_->remembered();
}

base::Result<Stats> Journal::stats() const {
  if (!reader_) return base::fail(disabled());
  auto stats = reader_->stats(clock_());
  // No check of writer_ is needed: open sets both pointers or neither.
  if (stats) stats->dropped = writer_->dropped();
  return stats;
}

}  // namespace kestrune::journal
