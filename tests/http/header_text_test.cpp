#include "http/header_text.h"

#include <gtest/gtest.h>

namespace kestrune::http {
namespace {

TEST(HeaderText, DecodesEncodedWordsAndLatin1) {
  const struct {
    const char* name;
    std::string_view value;
    std::string_view want;
  } cases[] = {
      {"ASCII stays", "Brand Halle 1", "Brand Halle 1"},
      {"UTF-8 stays",
       "\xc3\x9c"
       "bung",
       "\xc3\x9c"
       "bung"},
      {"empty", "", ""},
      // Sent by the npm ntfy client, which writes the title in ISO-8859-1.
      {"Latin-1 byte",
       "\xdc"
       "bung",
       "\xc3\x9c"
       "bung"},
      // Captured from curl 7.88.1 (`curl -H "Title: =?UTF-8?B?w5xidW5n?=" ...` against a
      // loopback listener): it sends the header value byte for byte.
      {"B word from curl", "=?UTF-8?B?w5xidW5n?=",
       "\xc3\x9c"
       "bung"},
      {"charset and encoding in any case", "=?utf-8?b?w5xidW5n?=",
       "\xc3\x9c"
       "bung"},
      {"Q word", "=?UTF-8?Q?=C3=9Cbung_Halle=3F?=",
       "\xc3\x9c"
       "bung Halle?"},
      {"Q hex in lower case", "=?UTF-8?q?=c3=9c?=", "\xc3\x9c"},
      {"ISO-8859-1 B word", "=?ISO-8859-1?B?3GJ1bmc=?=",
       "\xc3\x9c"
       "bung"},
      {"iso8859-1 Q word", "=?iso8859-1?Q?=DCbung?=",
       "\xc3\x9c"
       "bung"},
      {"latin1 Q word", "=?LATIN1?Q?Stra=DFe?=",
       "Stra\xc3\x9f"
       "e"},
      {"adjacent words are joined", "=?UTF-8?Q?Feuer_?= \t =?UTF-8?Q?Halle?=", "Feuer Halle"},
      {"blanks next to text stay", "Alarm: =?UTF-8?Q?Feuer?= Halle", "Alarm: Feuer Halle"},
      {"word inside text", "Preis=?UTF-8?Q?_5?=EUR", "Preis 5EUR"},
      {"empty word",
       "a =?UTF-8?B?"
       "?= b",
       "a  b"},
      {"Latin-1 text beside a word", "\xc4rger =?UTF-8?Q?=C3=9C?=", "\xc3\x84rger \xc3\x9c"},
      // Words that cannot be read are kept as written, and so are the blanks beside them.
      {"unknown charset", "=?KOI8-R?B?8NLJ18XU?=", "=?KOI8-R?B?8NLJ18XU?="},
      {"unknown encoding", "=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"bad Base64", "=?UTF-8?B?w5x?=", "=?UTF-8?B?w5x?="},
      {"bad Q escape", "=?UTF-8?Q?=ZZ?=", "=?UTF-8?Q?=ZZ?="},
      {"cut Q escape", "=?UTF-8?Q?a=C?=", "=?UTF-8?Q?a=C?="},
      {"invalid UTF-8 in a UTF-8 word", "=?UTF-8?Q?=DC?=", "=?UTF-8?Q?=DC?="},
      {"blank inside a word", "=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?="},
      {"unclosed word", "=?UTF-8?B?w5xidW5n", "=?UTF-8?B?w5xidW5n"},
      {"unreadable word between readable ones", "=?UTF-8?Q?a?= =?X?Q?b?= =?UTF-8?Q?c?=", "a =?X?Q?b?= c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeHeaderText(c.value), c.want);
  }
}

}  // namespace
}  // namespace kestrune::http
