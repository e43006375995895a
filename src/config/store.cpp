/*
 * Keeps one configuration document in step between memory and its file. A change is prepared on a
 * private copy, written to the file, shown to the hooks and then swapped in under mu, so a failed
 * save leaves the current document in place. Replace prepares the caller's document before taking
 * writeMu; Update starts from the current one and holds writeMu from the copy to the swap, so that
 * two updates cannot lose each other's changes.
 */
#include "config/store.h"

#include <mutex>

#include "base/atomic_file.h"
#include "config/config_json.h"

namespace kestrune::config {

base::Result<std::unique_ptr<Store>> Store::Open(std::string path, base::RandomSource& random) {
  std::unique_ptr<Store> store(new Store(std::move(path), random));
  auto text = base::readFile(store->path);
  if (!text) {
    // Only a missing file leads to the default document. Other read errors, such as denied
    // permission, are returned, so that an existing file is not overwritten with defaults.
    if (!text.error().is(std::errc::no_such_file_or_directory)) return base::fail(std::move(text.error()));
    auto fresh = Default(random);
    if (!fresh) return base::fail(std::move(fresh.error()));
    if (auto status = store->saveLocked(*fresh); !status) return base::fail(std::move(status.error()));
    store->cfg = std::make_shared<const Config>(std::move(*fresh));
    return store;
  }
  auto loaded = readConfig(*text);
  if (!loaded) return base::fail(base::wrap("parse config: ", std::move(loaded.error())));
  if (auto status = normalize(*loaded, random); !status) return base::fail(std::move(status.error()));
  // Set without mu, as no other thread can know the store before Open returns it.
  store->cfg = std::make_shared<const Config>(std::move(*loaded));
  return store;
}

Config Store::Get() const {
  // Copied outside the lock: a large document takes a while.
  return *snapshot();
}

std::shared_ptr<const Config> Store::snapshot() const {
  std::shared_lock lock(mu);
  return cfg;
}

base::Status Store::Replace(Config next) {
  if (auto status = normalize(next, randomSource); !status) return status;
  if (auto status = Validate(next); !status) return status;
  if (next.Version != 1) {
    return base::fail("unsupported config version " + std::to_string(next.Version),
                      base::ErrorKind::InvalidInput);
  }
  auto installed = std::make_shared<const Config>(std::move(next));
  std::lock_guard writer(writeMu);
  if (auto status = saveLocked(*installed); !status) return status;
  install(std::move(installed));
  return {};
}

base::Status Store::Update(const std::function<base::Status(Config&)>& fn) {
  std::lock_guard writer(writeMu);
  // Only holders of writeMu replace cfg, so it can be read here without mu.
  Config copy = *cfg;
  if (auto status = fn(copy); !status) return status;
  if (auto status = normalize(copy, randomSource); !status) return status;
  if (auto status = saveLocked(copy); !status) return status;
  install(std::make_shared<const Config>(std::move(copy)));
  return {};
}

void Store::onInstall(std::function<void(const std::shared_ptr<const Config>&)> hook) {
  std::lock_guard writer(writeMu);
  // Called under the same writeMu that guards the push, so no document can be installed between
  // this call and the hook's first call from install.
  hook(cfg);
  hooks.push_back(std::move(hook));
}

void Store::install(std::shared_ptr<const Config> next) {
  for (const auto& hook : hooks) hook(next);
  std::unique_lock lock(mu);
  cfg.swap(next);
  lock.unlock();
  // The old document, if no reader holds it any more, is freed here, after the lock.
}

base::Status Store::saveLocked(const Config& doc) const {
  std::string text = writeConfig(doc, json::Layout::Indented);
  text += '\n';
  return base::replaceFile(path, text);
}

}  // namespace kestrune::config
