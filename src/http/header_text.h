// Text in header values as senders write what is not ASCII: RFC 2047 encoded words and
// bare ISO-8859-1 bytes, both turned into UTF-8. Which headers carry text is the caller's
// business; header syntax is not checked here.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::http {

// The UTF-8 text of a header value. Encoded words (=?charset?B?...?= and ?Q?, charset
// UTF-8 or ISO-8859-1, also written iso8859-1 or latin1, in any letter case) are decoded
// wherever they stand, and the blanks between two adjacent ones are dropped; an encoded
// word with another charset or a bad encoding is kept as written. The rest of the value is
// kept as it is when it is valid UTF-8 and read as ISO-8859-1 otherwise.
std::string decodeHeaderText(std::string_view value);

}  // namespace kestrune::http
