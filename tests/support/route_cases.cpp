/*
 * Plays a table of requests against a router-like callable and checks each reply, tracing method
 * and target so that a failure names its row.
 */
#include "support/route_cases.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::testing {

void expectRoutes(const std::function<http::Response(const char* method, const char* target)>& send,
                  std::span<const RouteCase> cases) {
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const http::Response response = send(c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    // For another status only the number is compared and c.expect is not read.
    switch (c.status) {
      case 200:
        EXPECT_EQ(response.body, c.expect);
        break;
      case 301:
        EXPECT_EQ(response.headers.get("Location"), c.expect);
        break;
      case 405:
        EXPECT_EQ(response.headers.get("Allow"), c.expect);
        break;
    }
  }
}

}  // namespace kestrune::testing
