#include "journal/checkpointer.h"

#include <sqlite3.h>

#include "journal/limits.h"

namespace kestrune::journal {

Checkpointer::Checkpointer(Database& writer, std::string path) : writer_(writer), path_(std::move(path)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  // Replaces SQLite's own hook, which checkpoints on the committing connection.
  sqlite3_wal_hook(writer_.handle(), committed, this);
}

// The thread stops with its jthread, whose stop ends the wait.
Checkpointer::~Checkpointer() {
  sqlite3_wal_autocheckpoint(writer_.handle(), limits::kCheckpointPages);
}

int Checkpointer::committed(void* self, sqlite3* db, const char*, int pages) {
  auto& c = *static_cast<Checkpointer*>(self);
  if (pages >= limits::kWriterCheckpointPages) {
    // The writer commits while the thread copies, so the thread alone may never
    // reach the end of the log, which only then starts again from its beginning.
    c.checkpoint(db);
  } else if (pages >= limits::kCheckpointPages) {
    {
      std::lock_guard lock(c.wakeMu_);
      c.due_ = true;
    }
    c.wake_.notify_one();
  }
  return SQLITE_OK;
}

void Checkpointer::run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(wakeMu_);
      if (!wake_.wait(lock, stop, [&] { return due_; })) return;
      due_ = false;
    }
    if (!own_) {
      auto db = Database::open(path_, Database::Mode::ReadWrite);
      // A connection learns that the file keeps a log when it first reads it. Without
      // one the log waits for the next commit's call, and the writer's connection
      // keeps it bounded meanwhile.
      if (!db || !db->queryText("PRAGMA journal_mode")) continue;
      own_ = std::move(*db);
    }
    checkpoint(own_->handle());
  }
}

void Checkpointer::checkpoint(sqlite3* db) {
  std::lock_guard lock(checkpointMu_);
  // A failure leaves the log as long as it was; the writer's own commits report a
  // file that cannot be written.
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

}  // namespace kestrune::journal
