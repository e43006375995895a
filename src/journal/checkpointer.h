// Copying the write-ahead log back into the journal's database file on a thread
// of its own: otherwise the writer's connection copies it itself after every
// thousand pages it commits, a fifth of what writing an entry costs it.
// Internal to journal: the Writer's connection has one while it is open.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "journal/sqlite.h"

struct sqlite3;

namespace kestrune::journal {

class Checkpointer {
 public:
  // Takes over checkpointing from `writer`, a connection to the file at `path` that
  // must outlive the Checkpointer, and starts the thread, which opens a connection
  // of its own. Should the log grow far beyond what the thread keeps up with, the
  // writer's connection copies it once more itself, so that it stays bounded.
  Checkpointer(Database& writer, std::string path);
  // Gives checkpointing back to the writer's connection and stops the thread.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

 private:
  // SQLite's hook after each commit of the writer, with the pages the log holds.
  static int committed(void* self, sqlite3* db, const char* schema, int pages);
  void run(std::stop_token stop);
  // Copies what the log holds that readers no longer need; one at a time.
  void checkpoint(sqlite3* db);

  Database& writer_;
  const std::string path_;
  std::mutex checkpointMu_;  // held while either connection checkpoints
  std::mutex wakeMu_;
  std::condition_variable_any wake_;
  bool due_ = false;             // under wakeMu_
  std::optional<Database> own_;  // the thread's
  std::jthread thread_;          // last, so that it starts after and stops before the members it uses
};

}  // namespace kestrune::journal
