// One HTTP exchange on libcurl: its easy handle with every option set, the state its
// callbacks fill (the reply body, cut at kMaxReplyBytes) and what its end means for
// the caller. Internal to the transport, which drives it; nothing here waits.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "divera/client.h"
#include "divera/outgoing.h"

namespace kestrune::divera {

class Transfer {
 public:
  // An exchange of `method` to `out.url` with `body` (none: no body) as application/json.
  Transfer(std::string_view method, const Outgoing& out, std::optional<std::string> body);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Whether the easy handle could be made.
  bool valid() const { return easy_ != nullptr; }
  CURL* easy() const { return easy_.get(); }

  // Sets every option, with `share` for the caches shared between exchanges and
  // `owner` as the handle's private pointer; curl's code for the first option refused,
  // since sending with a setting missing (the protocol limit above all) is worse than
  // not sending.
  CURLcode configure(CURLSH* share, void* owner);

  // The outcome of the exchange that curl ended with `code` (CURLE_ABORTED_BY_CALLBACK:
  // the caller ended it); call once, before the handle goes. Any status is a success
  // here; a failure has the kind of what failed.
  Result result(CURLcode code);

  // The outcome of an exchange that never went out, or was ended by the caller.
  Result failure(std::string_view why, base::ErrorKind kind = base::ErrorKind::Internal) const;
  Result canceled() const;

 private:
  struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  static size_t onBody(char* data, size_t size, size_t count, void* user);

  std::string method_;
  Outgoing out_;
  std::optional<std::string> body_;
  std::string received_;
  bool cut_ = false;  // the reply was longer than kMaxReplyBytes
  std::unique_ptr<curl_slist, SlistFree> headers_;
  char errorText_[CURL_ERROR_SIZE] = {};
  // Last, so that it goes first: its options point into the members above.
  std::unique_ptr<CURL, EasyCleanup> easy_{curl_easy_init()};
};

// curl's process-wide set-up, done once by whichever thread comes first.
CURLcode globalCurlInit();

}  // namespace kestrune::divera
