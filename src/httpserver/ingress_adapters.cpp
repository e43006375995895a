/*
 * Declares at compile time which ingress routes exist, which function builds a message from each,
 * where each source's tokens are configured and which reply follows a delivery. The route arrays
 * feed the rows of kAdapters, and ingressAdapters hands that table out as a read-only view. A
 * static assertion checks the rows, so a malformed one stops the build instead of surfacing at run
 * time.
 */
#include "httpserver/ingress_adapters.h"

#include <algorithm>

#include "config/vocabulary.h"

namespace kestrune::httpserver {
namespace {

constexpr IngressRoute kWebhookRoutes[] = {
    {"POST /in/webhook/{channel}", "channel", webhookMessage},
    {"PUT /in/webhook/{channel}", "channel", webhookMessage},
};

// Routes without a wildcard leave the channel name empty because the topic is then a member of the
// JSON body.
constexpr IngressRoute kNtfyRoutes[] = {
    {"POST /in/ntfy", "", ntfyJSONMessage},
    {"PUT /in/ntfy", "", ntfyJSONMessage},
    {"POST /ntfy", "", ntfyJSONMessage},
    {"PUT /ntfy", "", ntfyJSONMessage},
    // Clients that publish to an ntfy server's root, as apprise does; GET / stays the page's.
    {"POST /{$}", "", ntfyJSONMessage},
    {"PUT /{$}", "", ntfyJSONMessage},
    {"POST /in/ntfy/{topic}", "topic", ntfyTopicMessage},
    {"PUT /in/ntfy/{topic}", "topic", ntfyTopicMessage},
    {"GET /in/ntfy/{topic}/trigger", "topic", ntfyTriggerMessage},
    {"GET /in/ntfy/{topic}/send", "topic", ntfyTriggerMessage},
    {"GET /in/ntfy/{topic}/publish", "topic", ntfyTriggerMessage},
    {"POST /ntfy/{topic}", "topic", ntfyTopicMessage},
    {"PUT /ntfy/{topic}", "topic", ntfyTopicMessage},
    {"GET /ntfy/{topic}/trigger", "topic", ntfyTriggerMessage},
    {"GET /ntfy/{topic}/send", "topic", ntfyTriggerMessage},
    {"GET /ntfy/{topic}/publish", "topic", ntfyTriggerMessage},
};

// Gotify tokens belong to no channel; the channel comes from the body.
constexpr IngressRoute kGotifyRoutes[] = {
    {"POST /in/gotify/message", "", gotifyMessage},
    {"POST /message", "", gotifyMessage},
};

// The rows hold only spans over the route arrays above, so those arrays must keep static storage.
constexpr IngressAdapter kAdapters[] = {
    {"webhook", kWebhookRoutes, {.byChannel = &config::IngressConfig::WebhookTokens}, plainDelivered},
    {"ntfy", kNtfyRoutes, {.byChannel = &config::IngressConfig::NtfyTokens}, ntfyDelivered},
    {"gotify", kGotifyRoutes, {.everyChannel = &config::IngressConfig::GotifyTokens}, gotifyDelivered},
};

constexpr bool wellFormed(const IngressAdapter& adapter) {
  // The count includes the adapter itself, so 1 means that no other row shares its word.
  const auto once = [&](const IngressAdapter& other) { return other.source == adapter.source; };
  // Comparing the two null checks with != is an exclusive or: both members set, or neither, gives
  // false.
  return config::isSourceWord(adapter.source) && std::ranges::count_if(kAdapters, once) == 1 &&
         (adapter.tokens.byChannel == nullptr) != (adapter.tokens.everyChannel == nullptr);
}

static_assert(std::ranges::all_of(kAdapters, wellFormed),
              "each adapter needs its own source word and exactly one token member");

}  // namespace

std::span<const IngressAdapter> ingressAdapters() {
  // The span points at static data and stays valid for the whole run.
  return kAdapters;
}

}  // namespace kestrune::httpserver
