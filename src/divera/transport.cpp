#include "divera/transport.h"

#include <curl/curl.h>

#include <array>
#include <expected>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace kestrune::divera {
namespace {

// Once per process, whichever thread gets here first.
CURLcode globalInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiCleanup>;
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

bool append(SlistPtr& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (!grown) return false;
  (void)list.release();  // `grown` is the same list, now one entry longer
  list.reset(grown);
  return true;
}

// What the callbacks of one transfer see.
struct Received {
  std::stop_token stop;
  std::string body;
  bool cut = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& rx = *static_cast<Received*>(user);
  const size_t n = size * count;
  const size_t room = kMaxReplyBytes - rx.body.size();
  try {
    if (n <= room) {
      rx.body.append(data, n);
      return n;
    }
    // Reading on would only cost time: end the transfer and keep what fits.
    rx.body.append(data, room);
    rx.cut = true;
  } catch (const std::bad_alloc&) {
    // No exception may unwind through libcurl; the transfer fails as a write error.
  }
  return CURL_WRITEFUNC_ERROR;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Received*>(user)->stop.stop_requested() ? 1 : 0;
}

// What a failed transfer means for the caller (a cancelled one is told apart
// before). Everything on the way to a whole reply (name lookup, connection,
// TLS, a reply cut short) counts as Divera being unavailable.
base::ErrorKind kindOf(CURLcode code) {
  using enum base::ErrorKind;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
      return Unavailable;
    case CURLE_OPERATION_TIMEDOUT:
      return DeadlineExceeded;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_WRITE_ERROR:  // our body callback fails it only when memory runs out
      return ResourceExhausted;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return InvalidInput;
    default:
      return Internal;
  }
}

Result failure(std::string_view method, const Outgoing& out, std::string_view why,
               base::ErrorKind kind = base::ErrorKind::Internal) {
  std::string text = "Divera247 ";
  text += method;
  text += ' ';
  text += out.shownURL;
  text += ": ";
  text += why;
  Result result;
  result.error = base::Error(std::move(text), kind);
  return result;
}

Result canceled(std::string_view method, const Outgoing& out) {
  return failure(method, out, "request canceled", base::ErrorKind::Cancelled);
}

// Whether every byte of the request went out: curl counts the head it sent
// as the request size and the body's bytes as uploaded.
bool wholeRequestSent(CURL* easy, const std::string* body) {
  long headBytes = 0;
  curl_off_t bodyBytes = 0;
  if (curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &headBytes) != CURLE_OK ||
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &bodyBytes) != CURLE_OK) {
    return true;  // when unsure, Divera may have seen the request
  }
  return headBytes > 0 && bodyBytes >= static_cast<curl_off_t>(body ? body->size() : 0);
}

// One exchange: its handle and the state that its options and callbacks point into.
struct Transfer {
  Received rx;
  std::string method;
  SlistPtr headers;
  char errorText[CURL_ERROR_SIZE] = {};
  EasyPtr easy{curl_easy_init()};  // last, so that it goes first: it points into the members above

  Transfer(std::stop_token stop, std::string_view verb) : rx{std::move(stop), {}, false}, method(verb) {}

  CURLcode configure(const Outgoing& out, const std::string* body, CURLSH* share) {
    // libcurl would otherwise wait for "100 Continue" before larger bodies, and
    // label a POST without a body as a form.
    bool headersOK = append(headers, "Expect:");
    if (body) {
      headersOK = headersOK && append(headers, "Content-Type: application/json");
    } else if (method == "POST") {
      headersOK = headersOK && append(headers, "Content-Type:");
    }
    if (!headersOK) return CURLE_OUT_OF_MEMORY;

    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(easy.get(), option, value);
    };
    set(CURLOPT_URL, out.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SHARE, share);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(out.timeout.count()));
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, &rx);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &onProgress);
    set(CURLOPT_XFERINFODATA, &rx);
    set(CURLOPT_HTTPHEADER, headers.get());
    if (body || method == "POST") {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
      set(CURLOPT_POSTFIELDS, body ? body->data() : "");
      if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return rc;
  }
};

// Drives `easy` on `multi` to its end: the transfer's own result, or the multi handle's failure.
std::expected<CURLcode, CURLMcode> run(CURLM* multi, CURL* easy, const std::stop_token& stop) {
  CURLMcode mc = curl_multi_add_handle(multi, easy);
  if (mc != CURLM_OK) return std::unexpected(mc);
  {
    // The progress callback ends the transfer; waking the wait makes curl call it now.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (mc == CURLM_OK) {
      mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK || running == 0) break;
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  std::optional<CURLcode> done;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) done = msg->data.result;
  }
  curl_multi_remove_handle(multi, easy);
  if (mc != CURLM_OK) return std::unexpected(mc);
  return done.value_or(CURLE_FAILED_INIT);
}

}  // namespace

// Connections are reused through a small pool of multi handles, each used by one
// transfer at a time. Sharing the connection cache itself through the share
// handle is not supported by libcurl for concurrent threads, so the share holds
// only the caches that are: DNS and TLS sessions.
struct Transport::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idleMu;
  std::vector<MultiPtr> idle;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }

  Shared() {
    if (globalInit() != CURLE_OK) return;
    share = curl_share_init();
    if (!share) return;
    const bool ok = curl_share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
                    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
                    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    // A share without its locks must never be used from two threads.
    if (!ok) {
      curl_share_cleanup(share);
      share = nullptr;
    }
  }

  ~Shared() {
    idle.clear();  // closes pooled connections while the share they used still exists
    if (share) curl_share_cleanup(share);
  }

  MultiPtr acquire() {
    {
      std::lock_guard guard(idleMu);
      if (!idle.empty()) {
        MultiPtr multi = std::move(idle.back());
        idle.pop_back();
        return multi;
      }
    }
    return MultiPtr(curl_multi_init());
  }

  // Keeps `multi` with its open connections for the next call, or drops it when enough are kept.
  void release(MultiPtr multi) {
    std::lock_guard guard(idleMu);
    if (idle.size() < kMaxIdleConnectionCaches)
      idle.push_back(std::move(multi));
    else
      multi.reset();
  }
};

Transport::Transport() : shared_(std::make_unique<Shared>()) {}
Transport::~Transport() = default;

Result Transport::perform(std::stop_token stop, std::string_view method, const Outgoing& out,
                          const std::string* body) {
  if (const CURLcode init = globalInit(); init != CURLE_OK) {
    return failure(method, out, curl_easy_strerror(init));
  }
  if (!shared_->share) return failure(method, out, "cannot set up the HTTP client");
  if (stop.stop_requested()) return canceled(method, out);

  MultiPtr multi = shared_->acquire();
  Transfer transfer(stop, method);
  if (!multi || !transfer.easy) return failure(method, out, "cannot set up the HTTP client");
  // Refuse to send rather than send with a setting missing (the protocol limit above all).
  if (const CURLcode rc = transfer.configure(out, body, shared_->share); rc != CURLE_OK) {
    return failure(method, out, curl_easy_strerror(rc));
  }
  const auto done = run(multi.get(), transfer.easy.get(), stop);
  shared_->release(std::move(multi));

  Result result;
  if (!done) {
    result = failure(method, out, curl_multi_strerror(done.error()));
  } else if (*done == CURLE_ABORTED_BY_CALLBACK) {
    result = canceled(method, out);
  } else if (*done != CURLE_OK && !(*done == CURLE_WRITE_ERROR && transfer.rx.cut)) {
    result = failure(method, out, transfer.errorText[0] ? transfer.errorText : curl_easy_strerror(*done),
                     kindOf(*done));
  } else {
    long status = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    const char* contentType = nullptr;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_CONTENT_TYPE, &contentType);
    result.response.StatusCode = status;
    if (contentType) result.response.ContentType = contentType;
    // libcurl reads both forms of the header; 0 when there was none or it made no sense.
    curl_off_t retryAfter = 0;
    if (curl_easy_getinfo(transfer.easy.get(), CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK &&
        retryAfter > 0) {
      result.response.RetryAfter = std::chrono::seconds(retryAfter);
    }
    result.response.Body = std::move(transfer.rx.body);
  }
  result.requestSent = wholeRequestSent(transfer.easy.get(), body);
  return result;
}

}  // namespace kestrune::divera
