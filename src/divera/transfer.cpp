#include "divera/transfer.h"

#include <new>
#include <utility>

namespace kestrune::divera {
namespace {

bool append(curl_slist*& list, const char* line) {
  curl_slist* grown = curl_slist_append(list, line);
  if (!grown) return false;
  list = grown;
  return true;
}

// What a failed exchange means for the caller (a cancelled one is told apart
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

}  // namespace

CURLcode globalCurlInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

Transfer::Transfer(std::string_view method, const Outgoing& out, std::optional<std::string> body)
    : method_(method), out_(out), body_(std::move(body)) {}

size_t Transfer::onBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  const size_t room = kMaxReplyBytes - transfer.received_.size();
  try {
    if (n <= room) {
      transfer.received_.append(data, n);
      return n;
    }
    // Reading on would only cost time: end the exchange and keep what fits.
    transfer.received_.append(data, room);
    transfer.cut_ = true;
  } catch (const std::bad_alloc&) {
    // No exception may unwind through libcurl; the exchange fails as a write error.
  }
  return CURL_WRITEFUNC_ERROR;
}

CURLcode Transfer::configure(CURLSH* share, void* owner) {
  // libcurl would otherwise wait for "100 Continue" before larger bodies, and
  // label a POST without a body as a form.
  curl_slist* list = nullptr;
  bool headersOK = append(list, "Expect:");
  if (body_) {
    headersOK = headersOK && append(list, "Content-Type: application/json");
  } else if (method_ == "POST") {
    headersOK = headersOK && append(list, "Content-Type:");
  }
  headers_.reset(list);
  if (!headersOK) return CURLE_OUT_OF_MEMORY;

  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_.get(), option, value);
  };
  set(CURLOPT_URL, out_.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SHARE, share);
  set(CURLOPT_PRIVATE, owner);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(out_.timeout.count()));
  set(CURLOPT_ERRORBUFFER, errorText_);
  set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_HTTPHEADER, headers_.get());
  if (body_ || method_ == "POST") {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_ ? body_->size() : 0));
    set(CURLOPT_POSTFIELDS, body_ ? body_->data() : "");
    if (method_ != "POST") set(CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else if (method_ == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method_ != "GET") {
    set(CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  return rc;
}

Result Transfer::failure(std::string_view why, base::ErrorKind kind) const {
  std::string text = "Divera247 ";
  text += method_;
  text += ' ';
  text += out_.shownURL;
  text += ": ";
  text += why;
  Result result;
  result.error = base::Error(std::move(text), kind);
  return result;
}

Result Transfer::canceled() const {
  return failure("request canceled", base::ErrorKind::Cancelled);
}

Result Transfer::result(CURLcode code) {
  Result outcome;
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    outcome = canceled();
  } else if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && cut_)) {
    outcome = failure(errorText_[0] ? errorText_ : curl_easy_strerror(code), kindOf(code));
  } else {
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    const char* contentType = nullptr;
    curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_TYPE, &contentType);
    outcome.response.StatusCode = status;
    if (contentType) outcome.response.ContentType = contentType;
    // libcurl reads both forms of the header; 0 when there was none or it made no sense.
    curl_off_t retryAfter = 0;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK && retryAfter > 0) {
      outcome.response.RetryAfter = std::chrono::seconds(retryAfter);
    }
    outcome.response.Body = std::move(received_);
  }
  // Whether every byte went out: curl counts the head it sent as the request size
  // and the body's bytes as uploaded; when unsure, Divera may have seen the request.
  long headBytes = 0;
  curl_off_t bodyBytes = 0;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_REQUEST_SIZE, &headBytes) != CURLE_OK ||
      curl_easy_getinfo(easy_.get(), CURLINFO_SIZE_UPLOAD_T, &bodyBytes) != CURLE_OK) {
    outcome.requestSent = true;
  } else {
    outcome.requestSent = headBytes > 0 && bodyBytes >= static_cast<curl_off_t>(body_ ? body_->size() : 0);
  }
  return outcome;
}

}  // namespace kestrune::divera
