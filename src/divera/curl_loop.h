// libcurl's multi handle on an Asio event loop: the exchanges it runs, its watch list
// of curl's sockets, its timer, and the idle connections and DNS and TLS session
// caches it keeps for later exchanges. Internal to the transport; everything here
// runs on the one thread that runs the loop.
#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "divera/client.h"
#include "divera/outgoing.h"
#include "divera/transfer.h"

namespace kestrune::divera {

// curl says which of its sockets to watch for what and when its timer is due, and is
// told when that has come. Its sockets go into a watch list of our own (an epoll set,
// level-triggered as curl expects), and Asio watches only that list and the timer, so
// that a socket costs nothing in Asio's reactor and a burst leaves no state behind there.
class CurlLoop {
 public:
  // Takes the result of an exchange; called exactly once, on the loop's thread.
  using Done = std::move_only_function<void(Result)>;

  // One exchange on its way to the loop, and whom to tell of its end.
  struct Exchange {
    // Ends the exchange, on the loop's thread, when the caller's stop fires.
    struct Cut {
      CurlLoop* loop;
      uint64_t id;
      void operator()() const noexcept;
    };

    // Makes the easy handle, which any thread may do; the loop configures it.
    Exchange(std::stop_token stop, std::string_view method, const Outgoing& out,
             std::optional<std::string> body, Done done)
        : stop(std::move(stop)), transfer(method, out, std::move(body)), done(std::move(done)) {}

    std::stop_token stop;
    Transfer transfer;
    Done done;
    uint64_t id = 0;
    std::optional<std::stop_callback<Cut>> onStop;
  };

  // A multi handle driven by `io` that keeps up to `idleConnections` open for reuse.
  // A handle that cannot be set up answers every exchange with the failure.
  CurlLoop(boost::asio::io_context& io, size_t idleConnections);
  // Ends the exchanges still running as cancelled, then closes the idle connections;
  // on the loop's thread, or on any once the loop's thread has ended.
  ~CurlLoop();
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  // An exchange that could not start, handed back with what its done is owed.
  struct Refused {
    Result result;
    Done done;
  };

  // Starts sending the exchange at once; its done gets the result later, never before
  // add returns. An exchange that cannot start (the loop is closed, the stop fired, the
  // handle could not be set up) comes back refused, its done not yet called.
  std::optional<Refused> add(std::unique_ptr<Exchange> exchange);

  // Ends every running exchange as cancelled, oldest first, and every one added from now on.
  void close();

 private:
  void end(uint64_t id, CURLcode code);
  // Tells curl of `events` on `fd` (CURL_SOCKET_TIMEOUT: its timer is due) and ends the
  // exchanges that finished, at once or, with `later`, on the loop's next turn.
  void act(curl_socket_t fd, int events, bool later = false);
  void actIfDue();
  void awaitEvents();
  void takeEvents();

  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void* known);
  static int onTimer(CURLM*, long milliseconds, void* user);

  boost::asio::io_context& io_;
  boost::asio::steady_timer timer_;
  boost::asio::posix::stream_descriptor watchList_;  // the epoll set of curl's sockets
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::unordered_map<uint64_t, std::unique_ptr<Exchange>> running_;
  uint64_t lastExchange_ = 0;
  bool closed_ = false;
  bool due_ = false;        // curl asked to be run at once and has not been yet
  bool duePosted_ = false;  // an actIfDue is on its way
};

}  // namespace kestrune::divera
