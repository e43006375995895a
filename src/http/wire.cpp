/*
 * Builds the status line and header block of a reply as text. formatHead starts a fresh string and
 * leaves the work to appendHead, which filters the handler's fields first and then adds the
 * server's own. The Date text comes from httpDate through a per-thread cache, so formatting
 * replies on several threads needs no lock here.
 */
#include "http/wire.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "base/strings.h"
#include "http/header_params.h"

namespace kestrune::http {
namespace {

// The date changes once a second, so each thread keeps the text of its last second.
const std::string& currentHTTPDate(std::chrono::system_clock::time_point now) {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  // The text is set before the second, so if httpDate throws, the next call tries again instead of
  // returning stale text.
  if (const std::time_t current = std::chrono::system_clock::to_time_t(now); current != second) {
    text = httpDate(now);
    second = current;
  }
  return text;
}

bool validName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); });
}

void appendValue(std::string& out, std::string_view value) {
  // Each break character becomes a blank of its own, so "a\r\nb" goes out with two blanks between
  // the letters.
  for (const char c : base::trimASCIISpace(value)) out += c == '\r' || c == '\n' ? ' ' : c;
}

}  // namespace

bool bodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

std::string formatHead(const Response& response, const Framing& framing,
                       std::chrono::system_clock::time_point now) {
  std::string out;
  out.reserve(256);
  appendHead(out, response, framing, now);
  return out;
}

void appendHead(std::string& out, const Response& response, const Framing& framing,
                std::chrono::system_clock::time_point now) {
  out += framing.http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  const std::string_view reason = statusText(response.status);
  if (reason.empty()) {
    // If statusText has nothing for 599, the line reads "HTTP/1.1 599 status code 599".
    out.append("status code ").append(std::to_string(response.status));
  } else {
    out += reason;
  }
  out += "\r\n";
  bool hasDate = false;
  for (const Headers::Field& field : response.headers.fields()) {
    if (!validName(field.name) || equalFold(field.name, "Content-Length") ||
        equalFold(field.name, "Transfer-Encoding") || equalFold(field.name, "Connection")) {
      continue;
    }
    // Set only for a field that is really sent; the server's own date is then left out.
    hasDate = hasDate || equalFold(field.name, "Date");
    out += field.name;
    out += ": ";
    appendValue(out, field.value);
    out += "\r\n";
  }
  if (!hasDate) out.append("Date: ").append(currentHTTPDate(now)).append("\r\n");
  // A length of 0 is still written; only an absent one omits the header.
  if (framing.contentLength)
    out.append("Content-Length: ").append(std::to_string(*framing.contentLength)).append("\r\n");
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones do not, so staying open is announced
  // only in 1.0.
  if (framing.close) {
    out += "Connection: close\r\n";
  } else if (framing.http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

std::string httpDate(std::chrono::system_clock::time_point time) {
  // Formatted by hand: strftime's names would follow the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  // A four-digit year gives 29 characters plus the terminator, within the 32 bytes.
  const int size =
      std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                    kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return std::string(text, static_cast<size_t>(size));
}

}  // namespace kestrune::http
