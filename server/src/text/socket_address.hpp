// IP socket addresses as written in the configuration and on the command line: "a.b.c.d:port"
// or "[v6]:port". The one reading shared by the configuration's validation, the server's listen
// step and the health-check client, so that an address accepted at load time is the address
// served and the address probed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellucor::text {

struct SocketAddress {
  std::string ip;  // without brackets, ready for the platform's address parser
  bool is_v6 = false;
  std::uint16_t port = 0;

  // 127.0.0.0/8, or ::1.
  [[nodiscard]] bool is_loopback() const;
};

// Four decimal octets without leading zeros (RFC 3986 dec-octet), or an RFC 3986 IPv6 address in
// brackets; then ':' and a port of one to five decimal digits, at most 65535. Host names, zone
// indexes ("%eth0"), signs, spaces and anything around the address are refused.
[[nodiscard]] std::optional<SocketAddress> parse_socket_address(std::string_view text);

// "a.b.c.d:port" or "[v6]:port", the form `parse_socket_address` reads.
[[nodiscard]] std::string format_socket_address(const SocketAddress& address);

}  // namespace pellucor::text
