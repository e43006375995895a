// Test helper: saves configuration documents through Store::Replace in an
// endless loop, for the test that kills it at random moments. Each save is
// generation N+1 of the document found: every mapping is named "gen N+1", so a
// file that mixed two saves would show. It prints "saving" once the store is
// open. Usage: kestrune_store_saver PATH
#include <cstdio>
#include <string>

#include "config/store.h"

using namespace kestrune;

namespace {

constexpr int kMappings = 40;

// The generation of a document this helper wrote, or 0 for any other.
long generationOf(const config::Config& cfg) {
  if (!cfg.Mappings || cfg.Mappings->empty()) return 0;
  const std::string& name = cfg.Mappings->front().Name;
  return name.starts_with("gen ") ? std::stol(name.substr(4)) : 0;
}

config::Config nextGeneration(config::Config cfg, long generation) {
  config::Mapping model = cfg.Mappings && !cfg.Mappings->empty() ? cfg.Mappings->front() : config::Mapping{};
  cfg.Mappings.emplace();
  for (int i = 0; i < kMappings; ++i) {
    config::Mapping m = model;
    m.ID = "m" + std::to_string(i);
    m.Name = "gen " + std::to_string(generation);
    // Bulk, so that a save takes several writes and a kill can land between them.
    m.TextTemplate = std::string(2000, 'a' + static_cast<char>(generation % 26));
    cfg.Mappings->push_back(std::move(m));
  }
  return cfg;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  auto store = config::Store::Open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().text().c_str());
    return 1;
  }
  // The test starts its clock for the kill once the saves begin.
  std::fputs("saving\n", stdout);
  std::fflush(stdout);
  for (long generation = generationOf((*store)->Get()) + 1;; ++generation) {
    if (auto status = (*store)->Replace(nextGeneration((*store)->Get(), generation)); !status) {
      std::fprintf(stderr, "save: %s\n", status.error().text().c_str());
      return 1;
    }
  }
}
