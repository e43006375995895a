// What a handler gives back: its reply made at once, or the work that will make it.
// A handler decides for itself whether it would block, on the data it has already
// read, and the server runs each kind where it belongs: a ready reply is written by
// the I/O thread that read the request, blocking work goes to a worker thread, and
// work that completes by itself holds no thread at all while it waits.
#pragma once

#include <functional>
#include <utility>
#include <variant>

#include "http/response.h"

namespace kestrune::http {

// Takes a reply's response once it is made; called exactly once, from any thread.
using Respond = std::move_only_function<void(Response)>;

class Reply {
 public:
  // The response, made now on the thread that read the request; that thread never
  // waits, so a handler answers this way only when it did not block to get here.
  Reply(Response response) : state_(std::move(response)) {}  // NOLINT(google-explicit-constructor)

  // Work that may block (a network call, hashing a password); it runs on a worker
  // thread and may refer to the request, which outlives it.
  static Reply blocking(std::move_only_function<Response()> work);

  // Work that finishes by itself without holding a thread: `start` runs on the I/O
  // thread, must not block, and hands its response to the Respond it gets; it may
  // refer to the request, which outlives the call of that Respond.
  static Reply later(std::move_only_function<void(Respond)> start);

  // This reply with `step` applied to its response as soon as the response is made.
  template <class Step>
  Reply then(Step step) && {
    if (Response* now = std::get_if<Response>(&state_)) {
      step(*now);
      return std::move(*this);
    }
    return std::move(*this).chain(std::move_only_function<void(Response&)>(std::move(step)));
  }

  // Whether the response is made already.
  bool ready() const { return std::holds_alternative<Response>(state_); }

  // The response; requires ready().
  Response& response() { return std::get<Response>(state_); }

  // Whether the reply is blocking work.
  bool blocks() const { return std::holds_alternative<Blocking>(state_); }

  // Runs blocking work on the calling thread; requires blocks().
  Response run() && { return std::get<Blocking>(state_)(); }

  // Starts work that finishes by itself, or hands a response made already or made by
  // blocking work on this thread, to `respond`.
  void start(Respond respond) &&;

 private:
  using Blocking = std::move_only_function<Response()>;
  using Later = std::move_only_function<void(Respond)>;

  explicit Reply(Blocking work) : state_(std::move(work)) {}
  explicit Reply(Later start) : state_(std::move(start)) {}

  Reply chain(std::move_only_function<void(Response&)> step) &&;

  std::variant<Response, Blocking, Later> state_;
};

// The response of `reply`, made on this thread: blocking work runs here, work that
// finishes by itself is started and waited for. For callers without a server (tests,
// tools); the request the work refers to must still be alive.
Response resolve(Reply reply);

}  // namespace kestrune::http
