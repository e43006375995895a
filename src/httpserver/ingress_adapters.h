// The ingress adapters as one table, a row per source: its source word, its routes
// with the function that builds the message from a request, where its sender tokens
// live in the configuration, and the reply its clients read after a delivery. A new source is its word in
// config/vocabulary.h, a row here with its build function, and its token member in the configuration.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "http/request.h"
#include "httpserver/delivered_reply.h"
#include "model/model.h"

namespace kestrune::httpserver {

// Builds the message of one request: everything but the Source and ReceivedAt, which
// the caller sets, and a channel named by the path. The error text is the 400 reply's.
using BuildMessage = base::Result<model::InboundMessage> (*)(const http::Request& request);

struct IngressRoute {
  std::string_view pattern;      // as http::Mux reads it
  std::string_view channelName;  // the path wildcard naming the channel; empty when the body names it
  BuildMessage build;
};

// Where a source's tokens are configured; exactly one member is set.
struct TokenMembers {
  // One token per channel, "*" for every channel.
  std::optional<config::TokenMap> config::IngressConfig::*byChannel = nullptr;
  // Tokens of every channel.
  std::optional<std::vector<std::string>> config::IngressConfig::*everyChannel = nullptr;
};

struct IngressAdapter {
  std::string_view source;  // a word of config::kSourceWords, the message's Source
  std::span<const IngressRoute> routes;
  TokenMembers tokens;
  DeliveredReply delivered;
};

// Every adapter, one per source word.
std::span<const IngressAdapter> ingressAdapters();

// ---- Build functions, one file per source ----

// POST and PUT /in/webhook/{channel}: a JSON, form or text body with aliased members.
base::Result<model::InboundMessage> webhookMessage(const http::Request& request);

// POST and PUT /in/ntfy, /ntfy and /: the topic and the fields in one JSON object, the
// fields it lacks also in headers or the query under ntfy's names.
base::Result<model::InboundMessage> ntfyJSONMessage(const http::Request& request);
// POST and PUT /in/ntfy/{topic} and /ntfy/{topic}: the message in the body; title,
// message, priority and tags also in headers or the query under ntfy's names.
base::Result<model::InboundMessage> ntfyTopicMessage(const http::Request& request);
// GET /in/ntfy/{topic}/{trigger,send,publish} and the same under /ntfy: all in the query
// or the headers.
base::Result<model::InboundMessage> ntfyTriggerMessage(const http::Request& request);

// POST /in/gotify/message and /message: a Gotify push, the query standing in for an empty body.
base::Result<model::InboundMessage> gotifyMessage(const http::Request& request);

}  // namespace kestrune::httpserver
