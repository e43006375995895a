// The one shape of request handling: a function from the request to its reply.
// Connections only do I/O around it, so handlers can be tested without sockets.
#pragma once

#include <functional>

#include "http/reply.h"
#include "http/request.h"

namespace kestrune::http {

// Handlers run on the I/O threads, many at a time, and must not block there: work
// that may block is handed back as a Reply that says so (see reply.h).
using Handler = std::function<Reply(const Request&)>;

}  // namespace kestrune::http
