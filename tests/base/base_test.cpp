/*
 * Checks error chains, Base64, text quoting and escaping, time formats, log lines and random
 * bytes, largely through tables of inputs with their exact results. Each test stands alone and
 * sets up its own data. The logger gets a string stream and a fixed clock, and the random test a
 * source that fails, so neither the real time nor a real fault is needed.
 */
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "base/base64.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/time_layout.h"
#include "base/utf8.h"

namespace kestrune::base {
namespace {

TEST(Error, WrapKeepsCauseAndCode) {
  const Error inner = systemError("open data/config.json", ENOENT);
  const Error outer = wrap("parse config: ", inner);
  EXPECT_EQ(outer.text(), "parse config: open data/config.json: No such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), inner.text());
  EXPECT_EQ(&outer.root(), outer.cause());
  EXPECT_TRUE(outer.is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(outer.is(std::errc::permission_denied));
}

TEST(Error, KindIsSetWhereItArisesAndKeptAlongTheChain) {
  EXPECT_EQ(Error("plain").kind(), ErrorKind::Internal);

  struct Case {
    int errnum;
    ErrorKind kind;
  };
  // EIO and EISDIR stand for codes with no kind of their own, which fall back to Internal.
  const Case cases[] = {
      {ENOENT, ErrorKind::NotFound},
      {EACCES, ErrorKind::PermissionDenied},
      {ENOSPC, ErrorKind::ResourceExhausted},
      {ECONNREFUSED, ErrorKind::Unavailable},
      {ETIMEDOUT, ErrorKind::DeadlineExceeded},
      {ECANCELED, ErrorKind::Cancelled},
      {EIO, ErrorKind::Internal},
      {EISDIR, ErrorKind::Internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    const Error error = systemError("open x", c.errnum);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(Error("listen", std::error_code(c.errnum, std::system_category())).kind(), c.kind);
  }
  // Codes of other categories say nothing about the kind.
  EXPECT_EQ(Error("wait", std::make_error_code(std::future_errc::broken_promise)).kind(),
            ErrorKind::Internal);

  const Error inner("bad reply", ErrorKind::InvalidInput);
  EXPECT_EQ(wrap("outer: ", wrap("inner: ", inner)).kind(), ErrorKind::InvalidInput);
  const Error reclassified = wrap("pull: ", inner, ErrorKind::Unavailable);
  EXPECT_EQ(reclassified.text(), "pull: bad reply");
  EXPECT_EQ(reclassified.kind(), ErrorKind::Unavailable);
  ASSERT_NE(reclassified.cause(), nullptr);
  EXPECT_EQ(reclassified.cause()->kind(), ErrorKind::InvalidInput);
  // A further wrap takes the kind of the error right below it, Unavailable, and not InvalidInput
  // from the root.
  EXPECT_EQ(wrap("again: ", reclassified).kind(), ErrorKind::Unavailable);
}

TEST(Base64, RoundTripsAndRejectsForeignInput) {
  struct Case {
    std::string bytes, standard, url;
  };
  // The last row reaches the two letters in which the alphabets differ: 0xfb 0xff 0xbf splits into
  // the six-bit values 62, 63, 62, 63, written +/+/ or -_-_.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg", "Zg"},
      {"fo", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64Encode(c.bytes, Base64Alphabet::Standard), c.standard);
    EXPECT_EQ(base64Encode(c.bytes, Base64Alphabet::URL), c.url);
    EXPECT_EQ(base64Decode(c.standard, Base64Alphabet::Standard).value(), c.bytes);
    EXPECT_EQ(base64Decode(c.url, Base64Alphabet::URL).value(), c.bytes);
  }
  EXPECT_EQ(base64Encode("f", Base64Alphabet::Standard, Base64Padding::Padded), "Zg==");
  EXPECT_EQ(base64Decode("dXNlcjpwdw==", Base64Alphabet::Standard, Base64Padding::Padded).value(), "user:pw");

  // Unpadded is the default, so = is foreign here. A lone Z holds six bits, too few for a byte. Zh
  // would decode like Zg but has a bit set among the four left over, so accepting it would give
  // one byte two spellings.
  const char* rejected[] = {"Zg==", "Zg=", "Z", "Zh", "-_", "Zm9v!", "Zm 9v"};
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64Decode(text, Base64Alphabet::Standard).has_value());
  }
  EXPECT_FALSE(base64Decode("+/", Base64Alphabet::URL).has_value());
  EXPECT_FALSE(base64Decode("Zg", Base64Alphabet::Standard, Base64Padding::Padded).has_value());
  EXPECT_FALSE(base64Decode("Z===", Base64Alphabet::Standard, Base64Padding::Padded).has_value());
}

TEST(Strings, GoQuote) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Ntfy", R"("Ntfy")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"Größe", "\"Größe\""},
      {"\xff", R"("\xff")"},
      {"\u00a0\u2028", R"("\u00a0\u2028")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"\U000E0001", R"("\U000e0001")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(goQuote(c.in), c.out);
  }
}

TEST(Strings, HTMLEscapingLeavesOnlyTextInMarkup) {
  struct Case {
    std::string in, out;
  };
  // The NUL row gives its length, since a string built from the bare literal would end at the zero
  // byte.
  const Case cases[] = {
      {"<a href=\"x\">Tom & 'Jerry'</a>", "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},  // references in the input are text, not markup
      {std::string("a\0b", 3), "a\uFFFDb"},
      {"Größe \xff", "Größe \xff"},  // bytes beyond ASCII pass as they are
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "kept:";
    appendHTMLEscaped(out, c.in);
    EXPECT_EQ(out, "kept:" + c.out);
  }
}

TEST(Strings, UnicodeSpaceAndCase) {
  EXPECT_EQ(trimSpace("\u3000 a b\t\u00a0"), "a b");
  EXPECT_EQ(trimSpace("  "), "");
  EXPECT_EQ(trimASCIISpace(" \ta b\r\n"), "a b");
  EXPECT_EQ(toLowerUnicode("ALARM Größe ÄÖÜ"), "alarm größe äöü");
  EXPECT_EQ(toLowerUnicode("A\xff"), "a\uFFFD");
  // The literal is split because a hex escape takes every hex digit that follows: \xffb would be
  // read as one number, too large for a char.
  EXPECT_EQ(toValidUTF8("a\xff"
                        "b"),
            "a\uFFFD"
            "b");
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "Secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "secret2"));
}

TEST(Time, FormatsAndParses) {
  const Instant t = parseRFC3339("2024-05-01T20:04:05.123000+02:00").value();
  EXPECT_EQ(formatRFC3339(t), "2024-05-01T18:04:05.123Z");
  EXPECT_EQ(formatGoDefault(t), "2024-05-01 18:04:05.123 +0000 UTC");
  EXPECT_EQ(formatLogStamp(t), "2024/05/01 18:04:05");
  // A default Instant is the start of year 1, not of 1970.
  EXPECT_EQ(formatRFC3339(Instant{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z").value().isZero());
  // Half a second before 1970 the fraction still counts forward from 23:59:59.
  EXPECT_EQ(formatRFC3339(parseRFC3339("1969-12-31T23:59:59.5Z").value()), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(formatRFC3339(parseRFC3339("2024-05-01T18:04:05.000000001Z").value()),
            "2024-05-01T18:04:05.000000001Z");
  // In turn: no time, a space for the T, month 13, no zone, a dot without digits, and no date at
  // all.
  for (const char* bad : {"2024-05-01", "2024-05-01 18:04:05Z", "2024-13-01T00:00:00Z", "2024-05-01T18:04:05",
                          "2024-05-01T18:04:05.Z", "yesterday"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseRFC3339(bad).has_value());
  }
}

TEST(Logger, WritesPrefixedLines) {
  std::ostringstream out;
  Logger logger(out, [] { return parseRFC3339("2024-05-01T18:04:05.9Z").value(); });
  logger.print("listening on :8080 (dry_run=true)");
  logger.print("line\n");
  // The .9 is dropped, not rounded up to :06, and a message that brings its own line feed does not
  // get a second one.
  EXPECT_EQ(out.str(),
            "kestrune 2024/05/01 18:04:05 listening on :8080 (dry_run=true)\n"
            "kestrune 2024/05/01 18:04:05 line\n");
}

TEST(Random, ReportsFailingSource) {
  struct Broken final : RandomSource {
    Status fill(unsigned char*, size_t) override { return fail("entropy gone"); }
  } broken;
  EXPECT_EQ(randomBytes(16).value().size(), 16u);
  // Two equal draws of 16 random bytes have a chance of 1 in 2^128, so this does not fail by bad
  // luck.
  EXPECT_NE(randomBytes(16).value(), randomBytes(16).value());
  EXPECT_EQ(randomBytes(16, broken).error().text(), "entropy gone");
}

}  // namespace
}  // namespace kestrune::base
