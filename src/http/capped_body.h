// A request body for Beast's parser that keeps at most `cap` bytes: when the client
// sends more, the read stops with http::error::body_limit and the kept bytes are the
// head of the body. Internal to the engine, which turns that into
// Request::bodyTruncated.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <string>

namespace kestrune::http {

struct CappedBody {
  struct value_type {
    std::string data;
    size_t cap = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      if (length) body_.data.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, body_.cap)));
      ec = {};
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const size_t offered = boost::asio::buffer_size(buffers);
      const size_t taken = std::min(offered, body_.cap - body_.data.size());
      const auto kept = boost::beast::buffers_prefix(taken, buffers);
      for (const auto buffer : boost::beast::buffers_range_ref(kept)) {
        body_.data.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      ec = taken < offered ? boost::beast::http::error::body_limit : boost::beast::error_code();
      return taken;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace kestrune::http
