// The one holder of the current configuration document in a running process:
// it loads the document from its file, hands out copies, and writes every
// accepted change to the file before the change becomes visible.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "config/config.h"

namespace kestrune::config {

class Store {
 public:
  // Loads the document at `path` (normalised, neither validated nor written), or
  // writes the default document there when no file exists. A text that is not a
  // document fails with "parse config: " and the reader's error as the cause.
  // `random` must outlive the store.
  static base::Result<std::unique_ptr<Store>> Open(std::string path,
                                                   base::RandomSource& random = base::systemRandom());

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A deep copy of the current document.
  Config Get() const;

  // The current document itself, shared read-only; later changes install a new
  // one and leave this one as it is.
  std::shared_ptr<const Config> snapshot() const;

  // Normalises, validates and saves `next` (version 1 only), then installs it.
  // On failure memory and file keep the document from before the call; a
  // document against the rules fails as invalid input, a failed save with the
  // kind of its system error.
  base::Status Replace(Config next);

  // Calls `fn` under the write lock with a copy of the current document; unless
  // it fails, normalises the changed copy (no validation, any version), saves
  // and installs it. `fn` must not call the store.
  base::Status Update(const std::function<base::Status(Config&)>& fn);

  // Calls `hook` with the current document now and with every document a change
  // installs, before any reader can see it, so that what is derived from a document
  // is ready when the first request reads it. Hooks run one at a time under the
  // write lock, live as long as the store and must not call it.
  void onInstall(std::function<void(const std::shared_ptr<const Config>&)> hook);

 private:
  Store(std::string path, base::RandomSource& random) : path(std::move(path)), randomSource(random) {}

  // Writes `doc` to the file; the caller holds writeMu or has the store to itself.
  base::Status saveLocked(const Config& doc) const;
  void install(std::shared_ptr<const Config> next);

  const std::string path;
  base::RandomSource& randomSource;
  // Changes take writeMu for the whole change, the file included; mu guards only
  // the swap of the pointer, so that readers never wait for a file to be written.
  std::mutex writeMu;
  std::vector<std::function<void(const std::shared_ptr<const Config>&)>> hooks;  // guarded by writeMu
  mutable std::shared_mutex mu;
  std::shared_ptr<const Config> cfg;  // replaced under writeMu and mu; never null after Open
};

}  // namespace kestrune::config
