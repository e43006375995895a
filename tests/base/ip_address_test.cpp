/*
 * Checks how IPv4 and IPv6 addresses are read and written back, and which addresses a range in
 * prefix notation contains, each from a table of texts. Addresses and ranges both come from
 * parsing, and an IPv4 address mapped into IPv6 counts as IPv4 in both.
 */
#include "base/ip_address.h"

#include <gtest/gtest.h>

namespace kestrune::base {
namespace {

TEST(IPAddress, ParsesAndWritesBothFamilies) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: not an address
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.10.0.255", "255.10.0.255"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::1", "::1"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // mapped IPv4 is IPv4
      {"", nullptr},
      {"192.0.2", nullptr},
      {"192.0.2.256", nullptr},
      {" 192.0.2.1", nullptr},
      {"[::1]", nullptr},
      {"192.0.2.1:80", nullptr},
      {"fe80::1%eth0", nullptr},
      {"example.org", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<IPAddress> address = parseIPAddress(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(address.has_value());
    } else {
      ASSERT_TRUE(address.has_value());
      EXPECT_EQ(formatIPAddress(*address), c.canonical);
    }
  }
}

TEST(IPRange, ContainsTheAddressesOfItsPrefix) {
  struct Case {
    const char* range;
    const char* address;
    bool contained;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of the range are ignored
      {"192.0.2.128/25", "192.0.2.127", false},
      {"192.0.2.128/25", "192.0.2.200", true},
      {"192.0.2.1", "192.0.2.1", true},  // a lone address
      {"192.0.2.1", "192.0.2.2", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},  // never across families
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1", "::1", true},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},  // a mapped range counts in IPv6 bits
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " " + c.address);
    const std::optional<IPRange> range = parseIPRange(c.range);
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(range->contains(parseIPAddress(c.address).value()), c.contained);
  }
}

TEST(IPRange, RefusesWhatIsNoRange) {
  // The length must be plain decimal without sign, space or leading zero, at most 32 or 128. On a
  // mapped range /95 is refused too, as it would cut into the 96 mapping bits.
  for (const char* text : {"", "/8", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/08",
                           "10.0.0.0/8/8", "10.0.0.0/ 8", "::/129", "::ffff:10.0.0.0/95", "host/8"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseIPRange(text).has_value());
  }
}

}  // namespace
}  // namespace kestrune::base
