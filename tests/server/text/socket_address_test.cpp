// "IP:port" as the configuration, the listen step and the health-check client read it. The table
// holds every case the health-check and configuration tests pin, and the edges where the three
// former readers could have parted (port length and signs, leading zeros, zones, brackets).
#include "text/socket_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pellucor::text {
namespace {

// One table row holds the input text and the expected parse, with nullopt for a refusal. It also
// records whether the parsed address counts as loopback.
struct AddressCase {
  const char* text;
  std::optional<SocketAddress> parsed;
  // Defaults to false, so refused rows and rows that are not loopback can leave it out.
  bool loopback = false;
};

// Expected values are built in field order: ip, is_v6, port. A v6 ip is stored without its
// brackets.
SocketAddress v4(const char* ip, std::uint16_t port) { return {ip, false, port}; }
SocketAddress v6(const char* ip, std::uint16_t port) { return {ip, true, port}; }

const AddressCase kAddresses[] = {
    {"127.0.0.1:8790", v4("127.0.0.1", 8790), true},
    {"127.10.0.1:9000", v4("127.10.0.1", 9000), true},
    {"0.0.0.0:0", v4("0.0.0.0", 0)},
    {"192.168.1.20:80", v4("192.168.1.20", 80)},
    {"255.255.255.255:65535", v4("255.255.255.255", 65535)},
    {"[::1]:65535", v6("::1", 65535), true},
    {"[::]:80", v6("::", 80)},
    {"[::ffff:127.0.0.1]:80", v6("::ffff:127.0.0.1", 80)},
    {"[2001:DB8::1]:443", v6("2001:DB8::1", 443)},
    {"[fe80::1]:80", v6("fe80::1", 80)},
    {"127.0.0.1:00080", v4("127.0.0.1", 80), true},  // five digits, leading zeros allowed
    {"127.0.0.1:000080", std::nullopt},              // six digits
    {"127.0.0.1:65536", std::nullopt},
    {"127.0.0.1:99999", std::nullopt},
    {"127.0.0.1:", std::nullopt},
    {"127.0.0.1", std::nullopt},
    {"127.0.0.1:+80", std::nullopt},
    {"127.0.0.1:-1", std::nullopt},
    {"127.0.0.1:8 0", std::nullopt},
    {"127.0.0.1:0x50", std::nullopt},
    {"localhost:80", std::nullopt},
    {"localhost:8790", std::nullopt},
    {"::1:80", std::nullopt},
    {"::1:8790", std::nullopt},
    {"[::1]80", std::nullopt},
    {"[::1]", std::nullopt},
    {"[::1]:", std::nullopt},
    {"[::1]:80:90", std::nullopt},
    {"[[::1]]:80", std::nullopt},
    {"127.0.0.01:80", std::nullopt},
    {"127.0.0.256:80", std::nullopt},
    {"127.0.1:80", std::nullopt},
    {"127.0.0.1.5:80", std::nullopt},
    {"127..0.1:80", std::nullopt},
    {"1.2.3.4 :80", std::nullopt},
    {"[fe80::1%1]:80", std::nullopt},
    {"[fe80::1%25eth0]:80", std::nullopt},
    {"[127.0.0.1]:80", std::nullopt},
    {"[::1 ]:80", std::nullopt},
    {"[:::1]:80", std::nullopt},
    {"", std::nullopt},
    {":", std::nullopt},
    {":80", std::nullopt},
    {" 127.0.0.1:80", std::nullopt},
    {"127.0.0.1:80 ", std::nullopt},
};

TEST(SocketAddressText, AcceptsOnlyIpAddressesWithAPort) {
  for (const AddressCase& c : kAddresses) {
    const auto parsed = parse_socket_address(c.text);
    // The test stops at the first row whose accept-or-refuse outcome differs. Otherwise the field
    // checks below would dereference an empty expected optional.
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->ip, c.parsed->ip) << c.text;
    EXPECT_EQ(parsed->is_v6, c.parsed->is_v6) << c.text;
    EXPECT_EQ(parsed->port, c.parsed->port) << c.text;
    EXPECT_EQ(parsed->is_loopback(), c.loopback) << c.text;
  }
}

// Formatting always brackets v6 addresses and always writes the port, 0 included. The loop checks
// that parse-then-format returns the same text for one v4 form and one v6 form.
TEST(SocketAddressText, FormatsTheFormItReads) {
  EXPECT_EQ(format_socket_address(v4("127.0.0.1", 8790)), "127.0.0.1:8790");
  EXPECT_EQ(format_socket_address(v6("::1", 0)), "[::1]:0");
  EXPECT_EQ(format_socket_address(v6("2001:db8::1", 65535)), "[2001:db8::1]:65535");
  for (const char* text : {"10.0.0.1:1", "[::]:80"}) {
    // The dereference relies on both texts being in the accepted form.
    EXPECT_EQ(format_socket_address(*parse_socket_address(text)), text);
  }
}

}  // namespace
}  // namespace pellucor::text
