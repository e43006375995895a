// The one shape of request handling: a function from the request to its reply.
// Connections only do I/O around it, so handlers can be tested without sockets.
#pragma once

#include <functional>

#include "http/request.h"
#include "http/response.h"

namespace kestrune::http {

// Handlers may block and run on the server's worker threads, many at a time.
using Handler = std::function<Response(const Request&)>;

}  // namespace kestrune::http
