#include "http/reply.h"

#include <future>

namespace kestrune::http {

Reply Reply::blocking(std::move_only_function<Response()> work) {
  return Reply(Blocking(std::move(work)));
}

Reply Reply::later(std::move_only_function<void(Respond)> start) {
  return Reply(Later(std::move(start)));
}

Reply Reply::chain(std::move_only_function<void(Response&)> step) && {
  if (Blocking* work = std::get_if<Blocking>(&state_)) {
    return blocking([work = std::move(*work), step = std::move(step)]() mutable {
      Response response = work();
      step(response);
      return response;
    });
  }
  return later([start = std::move(std::get<Later>(state_)), step = std::move(step)](Respond respond) mutable {
    start([step = std::move(step), respond = std::move(respond)](Response response) mutable {
      step(response);
      respond(std::move(response));
    });
  });
}

void Reply::start(Respond respond) && {
  if (Response* now = std::get_if<Response>(&state_)) return respond(std::move(*now));
  if (Blocking* work = std::get_if<Blocking>(&state_)) return respond((*work)());
  std::get<Later>(state_)(std::move(respond));
}

Response resolve(Reply reply) {
  if (reply.ready()) return std::move(reply.response());
  std::promise<Response> made;
  std::future<Response> response = made.get_future();
  std::move(reply).start([&made](Response r) { made.set_value(std::move(r)); });
  return response.get();
}

}  // namespace kestrune::http
