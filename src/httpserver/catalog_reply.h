// The catalog request of the admin page as an HTTP reply: the pull itself
// lives in divera/catalog_pull.h; this turns its report or failure into the
// JSON the page reads and chooses the status.
#pragma once

#include <stop_token>

#include "http/response.h"

namespace kestrune::divera {
class Client;
}

namespace kestrune::httpserver {

// The whole catalog request against `divera`, cancelled by `stop`: 200 with the
// catalog, warnings and counters; 400 when the first pull finds the access key
// missing or refused, 502 when it fails otherwise, 500 when the service fails.
http::Response diveraCatalogReply(const divera::Client& divera, std::stop_token stop);

}  // namespace kestrune::httpserver
