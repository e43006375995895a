#include "httpserver/services.h"

#include <utility>

namespace kestrune::httpserver {

base::Result<std::unique_ptr<Services>> Services::build(Options options) {
  auto store = config::Store::Open(options.configPath);
  if (!store) return base::fail(std::move(store.error()));
  // Not make_unique: the constructor is private.
  return std::unique_ptr<Services>(new Services(std::move(options), std::move(*store)));
}

Services::Services(Options options, std::unique_ptr<config::Store> store)
    : logger_(options.logger),
      clock_(std::move(options.clock)),
      store_(std::move(store)),
      // The client asks for its settings on every call, so a saved change applies to the next one.
      divera_([store = store_.get()] { return store->snapshot()->Divera; }),
      dispatcher_(gateway::Dispatcher::New(*store_, divera_)) {}

}  // namespace kestrune::httpserver
