#include "json/parse.h"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <exception>
#include <string>

#include "base/utf8.h"

namespace kestrune::json {
namespace {

namespace bj = boost::json;

constexpr size_t kStackBufferBytes = 2048;

// Builds the document like Boost's own parser does, with three changes: strings
// and keys are repaired to valid UTF-8, doubles are re-read from their literal
// with correct rounding (Boost's fast conversion may be off by one unit in the
// last place, which would break round trips), and numbers may be held as doubles.
class Handler {
 public:
  static constexpr size_t max_object_size = bj::object::max_size();
  static constexpr size_t max_array_size = bj::array::max_size();
  static constexpr size_t max_key_size = bj::string::max_size();
  static constexpr size_t max_string_size = bj::string::max_size();

  explicit Handler(detail::Numbers numbers) : numbers_(numbers) { stack_.reset(); }
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  bj::value release() { return stack_.release(); }
  // A failure that Boost has no code for, or empty.
  const std::string& failure() const { return failure_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(size_t n, bj::error_code&) {
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(size_t n, bj::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, size_t, bj::error_code&) {
    stack_.push_key(completeText(s));
    text_.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, size_t, bj::error_code&) {
    stack_.push_string(completeText(s));
    text_.clear();
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, bj::string_view s, bj::error_code&) {
    // "-0" is an integer to Boost but the double -0 to us; the writer writes it so.
    const bool negative =
        (number_.empty() ? std::string_view(s) : std::string_view(number_)).starts_with('-');
    number_.clear();
    if (numbers_ == detail::Numbers::Double) {
      stack_.push_double(i == 0 && negative ? -0.0 : static_cast<double>(i));
    } else {
      stack_.push_int64(i);
    }
    return true;
  }
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    if (numbers_ == detail::Numbers::Double) {
      stack_.push_double(static_cast<double>(u));
    } else {
      stack_.push_uint64(u);
    }
    return true;
  }
  bool on_double(double approximate, bj::string_view s, bj::error_code& ec) {
    number_.append(s.data(), s.size());
    double d = 0;
    const auto [end, err] = std::from_chars(number_.data(), number_.data() + number_.size(), d);
    if (err == std::errc::result_out_of_range) {
      // from_chars reports both ends of the range; only overflow is an error,
      // a value too small to represent reads as zero.
      if (std::isinf(approximate) || std::fabs(approximate) > 1) {
        failure_ = "number " + number_ + " is out of range";
        ec = bj::error::exponent_overflow;
        return false;
      }
      d = number_.front() == '-' ? -0.0 : 0.0;
    }
    number_.clear();
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // The whole text of a string or key whose last piece is `last`, valid UTF-8;
  // it may point into text_, which the caller clears after using it.
  bj::string_view completeText(bj::string_view last) {
    std::string_view whole(last.data(), last.size());
    if (!text_.empty()) {
      text_.append(whole);
      whole = text_;
    }
    if (!base::isValidUTF8(whole)) {
      repaired_ = base::toValidUTF8(whole);
      whole = repaired_;
    }
    return {whole.data(), whole.size()};
  }

  detail::Numbers numbers_;
  // The values of a typical document take shape here before they move into it.
  std::array<unsigned char, kStackBufferBytes> stackBuffer_;
  bj::value_stack stack_{{}, stackBuffer_.data(), stackBuffer_.size()};
  std::string text_;      // pieces of a string or key split across buffers
  std::string repaired_;  // the last string repaired to valid UTF-8
  std::string number_;    // pieces of a number literal
  std::string failure_;
};

base::Error parseError(std::string_view message, size_t offset) {
  return base::Error("json: " + std::string(message) + " at offset " + std::to_string(offset),
                     base::ErrorKind::InvalidInput);
}

}  // namespace

namespace detail {

base::Result<Value> parseText(std::string_view text, bool firstOnly, Numbers numbers) {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // repaired to U+FFFD by the handler
  try {
    bj::basic_parser<Handler> parser(options, numbers);
    bj::error_code ec;
    const size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
      const std::string& failure = parser.handler().failure();
      return base::fail(parseError(failure.empty() ? ec.message() : failure, used));
    }
    if (!firstOnly && used < text.size()) return base::fail(parseError("extra data", used));
    return parser.handler().release();
  } catch (const std::exception& e) {
    // Only allocation failures and Boost's size limits end up here.
    return base::fail(std::string("json: ") + e.what(), base::ErrorKind::ResourceExhausted);
  }
}

}  // namespace detail

base::Result<Value> parse(std::string_view text) {
  return detail::parseText(text, false, detail::Numbers::Double);
}

base::Result<Value> parseFirst(std::string_view text) {
  return detail::parseText(text, true, detail::Numbers::Double);
}

}  // namespace kestrune::json
