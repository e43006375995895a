#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrune::base {

void parallelFor(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  const auto drain = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  const std::size_t helpers = std::min(width, count) > 1 ? std::min(width, count) - 1 : 0;
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (std::size_t k = 0; k < helpers; ++k) {
    try {
      threads.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // the threads already running and this one take over the rest
    }
  }
  drain();
}  // the helpers are joined here, before `next` goes

}  // namespace kestrune::base
