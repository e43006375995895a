/*
 * Checks that the storage behind one HTTP exchange can serve another without carrying anything
 * over. The two pool tests get the ExchangePool service from an io_context, take an Exchange, fill
 * it, give it back and take again, so their assertions look at what is left after that round trip.
 * The last test uses no pool and parses two heads in a row on one Exchange. Wherever a request is
 * parsed, parseHead obtains the parser from the exchange through newParser.
 */
#include "http/exchange.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

namespace kestrune::http {
namespace {

constexpr size_t kBufferLimit = 1 << 20;

// Feeds `wire` to a fresh parser of `exchange`, which must take the whole head.
RequestParser& parseHead(Exchange& exchange, std::string_view wire) {
  RequestParser& parser = exchange.newParser();
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(wire.data(), wire.size()), ec);
  EXPECT_TRUE(parser.is_header_done()) << ec.message();
  return parser;
}

TEST(ExchangePool, LendsAnExchangeAgainWithNothingOfItsLastRequest) {
  boost::asio::io_context loop;
  ExchangePool& pool = boost::asio::use_service<ExchangePool>(loop);
  std::unique_ptr<Exchange> lent = pool.take(kBufferLimit);
  // The unique_ptr is moved into the pool below, so only the raw address is kept, to be compared
  // and not dereferenced.
  const Exchange* const first = lent.get();
  // A request as a connection leaves it behind: parsed, handled, answered, with the
  // start of the next one read.
  parseHead(*lent, "POST /a HTTP/1.1\r\nHost: t\r\nX-Secret: one\r\nContent-Length: 3\r\n\r\n");
  Request& request = lent->request;
  request.method = "POST";
  request.path = "/a";
  request.headers.add("X-Secret", "one");
  request.body = "secret body of the first client";
  request.setPathValue("id", "7");
  // A default-constructed stop_source has a stop state, so stop_possible() is true for it and its
  // token here. The checks after the second take fail if either is left in place.
  lent->cancel = std::stop_source();
  request.stop = lent->cancel.get_token();
  const std::string_view next = "GET /next";
  // prepare() reserves 9 writable bytes, buffer_copy() fills them and returns 9, and commit()
  // makes them readable. Without the commit the buffer would still count as empty, and the size
  // check below would prove nothing.
  lent->buffer.commit(boost::asio::buffer_copy(lent->buffer.prepare(next.size()), boost::asio::buffer(next)));
  lent->replyHead = "HTTP/1.1 200 OK\r\n\r\n";
  lent->replyBody = "secret reply to the first client";
  lent->closeAfterReply = true;
  pool.give(std::move(lent));

  const std::unique_ptr<Exchange> again = pool.take(kBufferLimit);
  ASSERT_EQ(again.get(), first);  // the pool's point: the same storage serves the next request
  EXPECT_EQ(again->buffer.size(), 0u);
  EXPECT_EQ(again->buffer.max_size(), kBufferLimit);
  EXPECT_FALSE(again->parser);
  EXPECT_EQ(again->request.method, "");
  EXPECT_EQ(again->request.path, "");
  EXPECT_TRUE(again->request.headers.fields().empty());
  EXPECT_EQ(again->request.body, "");
  EXPECT_EQ(again->request.pathValue("id"), "");
  EXPECT_FALSE(again->request.stop.stop_possible());
  EXPECT_FALSE(again->cancel.stop_possible());
  EXPECT_EQ(again->replyHead, "");
  EXPECT_EQ(again->replyBody, "");
  EXPECT_FALSE(again->closeAfterReply);
  // The body's storage passes to the next parser, empty.
  RequestParser& parser = parseHead(*again, "GET /b HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(parser.get().body().data, "");
  EXPECT_EQ(parser.get().count("X-Secret"), 0u);
}

TEST(ExchangePool, LetsGoOfStorageTooLargeToKeep) {
  boost::asio::io_context loop;
  ExchangePool& pool = boost::asio::use_service<ExchangePool>(loop);
  std::unique_ptr<Exchange> lent = pool.take(kBufferLimit);
  // The bytes are committed without being written, since only the capacity matters in this test.
  lent->buffer.commit(lent->buffer.prepare(64 * 1024).size());
  lent->request.body.assign(1 << 20, 'b');
  lent->replyHead.assign(64 * 1024, 'h');
  lent->replyBody.assign(1 << 20, 'r');
  pool.give(std::move(lent));

  const std::unique_ptr<Exchange> again = pool.take(kBufferLimit);
  // Within the header allowance, a lent buffer draws nothing on the shared budget.
  EXPECT_LE(again->buffer.capacity(), limits::kHeaderAllowance);
  EXPECT_LE(again->request.body.capacity(), limits::kExchangeKeep);
  EXPECT_LE(again->replyHead.capacity(), limits::kExchangeKeep);
  EXPECT_LE(again->replyBody.capacity(), limits::kExchangeKeep);
}

TEST(Exchange, ParsesHeadsBeyondItsFieldSpaceAndForgetsThemForTheNext) {
  Exchange exchange;
  std::string large = "GET /large HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 200; ++i)
    large += "X-Field-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
  large += "\r\n";
  // The loop adds 4580 bytes, which makes 4612 with the request line, Host and the blank line.
  // Raising kFieldSpace to 2306 or more calls for more fields here.
  ASSERT_GT(large.size(), 2 * limits::kFieldSpace);
  const RequestParser& first = parseHead(exchange, large);
  EXPECT_EQ(first.get().target(), "/large");
  EXPECT_EQ(first.get()["X-Field-0"], "value 0");
  EXPECT_EQ(first.get()["X-Field-199"], "value 199");

  const RequestParser& second = parseHead(exchange, "GET /small HTTP/1.1\r\nHost: u\r\n\r\n");
  EXPECT_EQ(second.get().target(), "/small");
  EXPECT_EQ(second.get()["Host"], "u");
  // One field means Host alone: none of the 200 earlier ones shows up again.
  EXPECT_EQ(std::distance(second.get().begin(), second.get().end()), 1);
}

}  // namespace
}  // namespace kestrune::http
