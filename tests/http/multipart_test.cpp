/*
 * Checks parseMultipart, which turns a form body and its Content-Type into a list of FormParts or
 * an error. Accepted forms mostly go through expectParts, which compares the complete result with
 * a list of Want rows; refused ones are checked by their exact error text. The input ranges from
 * bytes captured from curl to handwritten bodies that probe where a boundary counts, how names are
 * unquoted and where a body may be cut. The last test builds forms at and just beyond the limit on
 * parts.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

namespace kestrune::http {
namespace {

using namespace std::string_view_literals;

// A part as the tests write it down: name, file name ("-" for none), type and data.
struct Want {
  std::string_view name;
  // "-" stands for a part without a filename parameter, while "" means the parameter is there but
  // empty. A file really named "-" can't be written down this way.
  std::string_view filename;
  std::string_view contentType;
  std::string_view data;
};

// A failed ASSERT returns from this helper only, not from the test that called it. The size check
// has to come before the loop, because the loop indexes the result once for each wanted row.
void expectParts(const base::Result<std::vector<FormPart>>& got, std::initializer_list<Want> want) {
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->size(), want.size());
  size_t i = 0;
  for (const Want& w : want) {
    const FormPart& part = (*got)[i++];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(part.name, w.name);
    if (w.filename == "-") {
      EXPECT_FALSE(part.filename.has_value());
    } else {
      // An ASSERT, so that the next line does not dereference an empty optional.
      ASSERT_TRUE(part.filename.has_value());
      EXPECT_EQ(*part.filename, w.filename);
    }
    EXPECT_EQ(part.contentType, w.contentType);
    EXPECT_EQ(part.data, w.data);
  }
}

// Captured from curl 7.88.1: `curl -F title=Brand -F message=Feuer -F priority=5 URL`
// against a one-off loopback listener that wrote the request bytes to a file.
constexpr std::string_view kCurlFieldsType =
    "multipart/form-data; boundary=------------------------8e0bd776c9951845";
// Each boundary line is the boundary value from the Content-Type with two more dashes in front,
// and the last one has two behind it as well.
constexpr std::string_view kCurlFieldsBody =
    "--------------------------8e0bd776c9951845\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "Brand\r\n"
    "--------------------------8e0bd776c9951845\r\n"
    "Content-Disposition: form-data; name=\"message\"\r\n"
    "\r\n"
    "Feuer\r\n"
    "--------------------------8e0bd776c9951845\r\n"
    "Content-Disposition: form-data; name=\"priority\"\r\n"
    "\r\n"
    "5\r\n"
    "--------------------------8e0bd776c9951845--\r\n";

// Captured the same way: `curl -F 'title=Übung' -F 'anhang=@bericht "A".txt' URL`, the file
// holding "Einsatzbericht\n". curl writes the quotes of the file name as %22.
constexpr std::string_view kCurlFileType =
    "multipart/form-data; boundary=------------------------9d5fff28e2a28d46";
// The file's own line feed is data, while the CRLF after it belongs to the boundary that follows.
// The literal is split after \x9c because a hex escape takes in every hex digit that follows, and
// the "b" of "bung" is one.
constexpr std::string_view kCurlFileBody =
    "--------------------------9d5fff28e2a28d46\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "\xc3\x9c"
    "bung\r\n"
    "--------------------------9d5fff28e2a28d46\r\n"
    "Content-Disposition: form-data; name=\"anhang\"; filename=\"bericht %22A%22.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Einsatzbericht\n\r\n"
    "--------------------------9d5fff28e2a28d46--\r\n";

TEST(Multipart, ReadsWhatCurlSends) {
  expectParts(parseMultipart(kCurlFieldsBody, kCurlFieldsType),
              {{"title", "-", "", "Brand"}, {"message", "-", "", "Feuer"}, {"priority", "-", "", "5"}});
  // The %22 in the file name is expected back as sent: the parser does not decode it.
  expectParts(parseMultipart(kCurlFileBody, kCurlFileType),
              {{"title", "-", "",
                "\xc3\x9c"
                "bung"},
               {"anhang", "bericht %22A%22.txt", "text/plain", "Einsatzbericht\n"}});
}

// A boundary counts only at the start of a line, followed by nothing but blanks and the line end,
// or by the two closing dashes. The line end has to be the kind the body uses: after a CRLF
// opening line, "x\n--b" is all data, and in a body of bare line feeds the CRLF in "x\r\ny" is
// data too. The closing boundary may end the body without a line end.
TEST(Multipart, FindsTheBoundaryOnlyWhereALineStartsWithIt) {
  // A string_view made from a plain literal ends at the first NUL. The binary row therefore needs
  // the sv suffix on both body and data, or the body would be cut where its data begins.
  const struct {
    const char* name;
    std::string_view contentType;
    std::string_view body;
    std::string_view data;  // of the one part, named "a"
  } cases[] = {
      {"quoted boundary with a blank", "multipart/form-data; boundary=\"b c\"",
       "--b c\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--b c--\r\n", "x"},
      {"type and parameter names in any case", "Multipart/Form-Data;BOUNDARY=b",
       "--b\r\ncontent-disposition: FORM-DATA; NAME=\"a\"\r\n\r\nx\r\n--b--", "x"},
      {"boundary text inside a line is data", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx--b y\r\n--b--", "x--b y"},
      {"a longer dash line is data", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--bc\r\n--b--", "x\r\n--bc"},
      {"a bare line feed does not end a CRLF part", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\n--b\r\n--b--", "x\n--b"},
      {"a boundary line with another line end is data", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--b\ny\r\n--b--", "x\r\n--b\ny"},
      {"bare line feeds throughout", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=a\n\nx\r\ny\n--b--\n", "x\r\ny"},
      {"preamble and epilogue are ignored", "multipart/form-data; boundary=b",
       "preamble --b\r\n--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--b--\r\nepilogue", "x"},
      {"blanks after the boundary", "multipart/form-data; boundary=b",
       "--b \t\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--b--", "x"},
      {"empty data, other headers ignored", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=a\r\nX-Other: 1\r\n\r\n\r\n--b--", ""},
      {"binary data", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n\0\xff\r\n--b--"sv, "\0\xff"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectParts(parseMultipart(c.body, c.contentType), {{"a", "-", "", c.data}});
  }
}

TEST(Multipart, ReadsNamesAndFileNames) {
  constexpr std::string_view kType = "multipart/form-data; boundary=b";
  // Backslash escapes are undone inside quotes, and a semicolon there does not end the parameter.
  // The second part shows that the parameters may come in either order, and that filename="" is
  // kept as an empty name and not treated as absent.
  expectParts(
      parseMultipart("--b\r\n"
                     "Content-Disposition: form-data; name=\"say \\\"hi\\\"\"; filename=\"a\\\\b;c.txt\"\r\n"
                     "Content-Type: application/octet-stream\r\n"
                     "\r\n"
                     "x\r\n"
                     "--b\r\n"
                     "Content-Disposition: form-data; filename=\"\"; name=empty-file\r\n"
                     "\r\n"
                     "\r\n"
                     "--b--",
                     kType),
      {{"say \"hi\"", "a\\b;c.txt", "application/octet-stream", "x"}, {"empty-file", "", "", ""}});
  // A form without fields is only the closing boundary.
  expectParts(parseMultipart("--b--\r\n", kType), {});
}

// The Content-Type is judged before the body: the row with 71 characters has an empty body, yet
// the error is about the boundary. That length is one more than the 70 the multipart format
// allows. The cut bodies show that no partial result is returned, even when the first part was
// complete.
TEST(Multipart, RefusesMalformedBodies) {
  constexpr const char* kType = "multipart/form-data; boundary=b";
  const struct {
    const char* name;
    // A std::string, not a view, because one row builds its text at run time and a view of that
    // temporary would dangle.
    std::string contentType;
    std::string_view body;
    // Parts are counted from 1. Where a Content-Type or Content-Disposition value is itself
    // malformed, the message ends in the wording parseParameterizedValue uses, such as "missing
    // value" or "unterminated quoted string", after a prefix naming the header.
    std::string_view error;
  } cases[] = {
      {"no boundary", "multipart/form-data", "--b--", "multipart: missing boundary"},
      {"empty content type", "", "--b--", "multipart: Content-Type: missing value"},
      {"another type", "multipart/mixed; boundary=b", "--b--", "multipart: not multipart/form-data"},
      {"boundary ending in a blank", "multipart/form-data; boundary=\"b \"", "--b --",
       "multipart: invalid boundary"},
      {"boundary of 71 characters", "multipart/form-data; boundary=" + std::string(71, 'b'), "",
       "multipart: invalid boundary"},
      {"boundary given twice", "multipart/form-data; boundary=b; boundary=c", "--b--",
       "multipart: Content-Type: duplicate parameter \"boundary\""},
      {"boundary without a value", "multipart/form-data; boundary=", "--b--",
       "multipart: Content-Type: parameter \"boundary\" has no value"},
      {"no boundary line", kType, "title=Brand", "multipart: no opening boundary"},
      {"empty body", kType, "", "multipart: no opening boundary"},
      {"cut in the header", kType, "--b\r\nContent-Disposition: form-data; name=a",
       "multipart: body ends inside the header of part 1"},
      {"cut in the data", kType, "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nFeu",
       "multipart: body ends before the closing boundary"},
      {"cut after a boundary line", kType,
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--b\r\n",
       "multipart: body ends inside the header of part 2"},
      {"cut inside the closing boundary", kType,
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--b-",
       "multipart: body ends before the closing boundary"},
      {"part without a name", kType, "--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--",
       "multipart: part 1 has no name"},
      {"part with an empty name", kType, "--b\r\nContent-Disposition: form-data; name=\"\"\r\n\r\nx\r\n--b--",
       "multipart: part 1 has no name"},
      {"part without Content-Disposition", kType, "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--",
       "multipart: part 1 has no Content-Disposition"},
      {"attachment instead of form-data", kType,
       "--b\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n--b--",
       "multipart: part 1 is not form-data"},
      {"folded header line", kType, "--b\r\nContent-Disposition: form-data;\r\n name=a\r\n\r\nx\r\n--b--",
       "multipart: part 1 has a folded header line"},
      {"header line without a colon", kType, "--b\r\nContent-Disposition form-data\r\n\r\nx\r\n--b--",
       "multipart: part 1 has a malformed header line"},
      {"CRLF header lines in a bare line feed body", kType,
       "--b\nContent-Disposition: form-data; name=a\r\n\r\nx\n--b--",
       "multipart: part 1 has a malformed header line"},
      {"Content-Disposition twice", kType,
       "--b\r\nContent-Disposition: form-data; name=a\r\ncontent-disposition: form-data; "
       "name=b\r\n\r\nx\r\n--b--",
       "multipart: part 1 repeats content-disposition"},
      {"unterminated quote in the second part", kType,
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"a\r\n\r\nx\r\n--b--",
       "multipart: Content-Disposition of part 2: unterminated quoted string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parseMultipart(c.body, c.contentType);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_EQ(got.error().kind(), base::ErrorKind::InvalidInput);
  }
}

TEST(Multipart, RefusesMorePartsThanTheLimit) {
  // Builds a form of `parts` equal fields; repeating the name "f" is allowed. The CRLF after each
  // "v" also puts the next boundary at the start of a line. With 0 parts only the closing boundary
  // is left.
  auto form = [](size_t parts) {
    std::string body;
    for (size_t i = 0; i < parts; ++i) body += "--b\r\nContent-Disposition: form-data; name=f\r\n\r\nv\r\n";
    return body + "--b--\r\n";
  };
  constexpr std::string_view kType = "multipart/form-data; boundary=b";
  const auto atLimit = parseMultipart(form(limits::kMultipartParts), kType);
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().text();
  // The limit itself is still accepted, with every part returned. One part more refuses the whole
  // form instead of shortening the list.
  EXPECT_EQ(atLimit->size(), limits::kMultipartParts);
  const auto beyond = parseMultipart(form(limits::kMultipartParts + 1), kType);
  ASSERT_FALSE(beyond.has_value());
  // The expected text has 1000 as a literal, whereas the forms above follow
  // limits::kMultipartParts, so a new limit has to be matched here by hand.
  EXPECT_EQ(beyond.error().text(), "multipart: more than 1000 parts");
}

}  // namespace
}  // namespace kestrune::http
