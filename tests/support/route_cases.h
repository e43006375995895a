// Tables of requests to a router and what each reply must show, checked in one
// loop: the engine's own router and the service's route table share it.
#pragma once

#include <functional>
#include <span>

#include "http/response.h"

namespace kestrune::testing {

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  // 200: the body; 301: the Location header; 405: the Allow header.
  const char* expect;
};

// Sends every case through `send` and checks the reply's status and what `expect` names.
void expectRoutes(const std::function<http::Response(const char* method, const char* target)>& send,
                  std::span<const RouteCase> cases);

}  // namespace kestrune::testing
