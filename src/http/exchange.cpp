#include "http/exchange.h"

#include <tuple>
#include <utility>

#include "http/limits.h"

namespace kestrune::http {
namespace {

// Moving an empty text into a string keeps the string's storage; this lets it go.
void freeText(std::string& text) {
  std::string().swap(text);
}

void keepSmall(std::string& text) {
  text.clear();
  if (text.capacity() > limits::kExchangeKeep) freeText(text);
}

}  // namespace

static_assert(limits::kExchangeKeep <= limits::kHeaderAllowance);

boost::asio::execution_context::id ExchangePool::id;

std::unique_ptr<Exchange> ExchangePool::take(size_t bufferLimit) {
  std::unique_ptr<Exchange> exchange;
  if (free_.empty()) {
    exchange = std::make_unique<Exchange>();
  } else {
    exchange = std::move(free_.back());
    free_.pop_back();
  }
  exchange->buffer.max_size(bufferLimit);
  return exchange;
}

RequestParser& Exchange::newParser() {
  parser.reset();
  arena.release();
  RequestParser& fresh = parser.emplace(std::piecewise_construct, std::make_tuple(),
                                        std::make_tuple(std::pmr::polymorphic_allocator<char>(&arena)));
  std::string& body = fresh.get().body().data;
  body.swap(request.body);
  body.clear();
  return fresh;
}

void ExchangePool::give(std::unique_ptr<Exchange> exchange) {
  if (free_.size() >= limits::kPooledExchanges) return;
  Exchange& x = *exchange;
  x.buffer.clear();
  // Never more than a connection's header allowance, so that a lent buffer draws
  // nothing on the shared budget.
  if (x.buffer.capacity() > limits::kExchangeKeep) x.buffer.shrink_to_fit();
  x.parser.reset();
  x.arena.release();
  x.scan = LineScan{};
  std::string body = std::move(x.request.body);
  keepSmall(body);
  // Assigning a fresh request would keep the old one's storage.
  (void)std::exchange(x.request, Request{});
  x.request.body = std::move(body);
  x.cancelOnStop.reset();
  x.cancel = std::stop_source(std::nostopstate);
  keepSmall(x.replyHead);
  freeText(x.replyBody);
  x.closeAfterReply = false;
  free_.push_back(std::move(exchange));
}

}  // namespace kestrune::http
