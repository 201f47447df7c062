// The `healthcheck` command's client: asks /readyz of a running service and succeeds only on an
// answer that starts with "HTTP/1.1 200 ". Also the parser of IP socket addresses it uses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pellucor::host {

inline constexpr std::string_view kInvalidSocketAddress = "invalid socket address syntax";
inline constexpr std::string_view kNotReady = "Ostrabine is not ready";

// An IP socket address as written: "a.b.c.d:port" (four decimal octets without leading zeros)
// or "[ipv6]:port"; the port is 0-65535 in plain decimal digits. Host names are not addresses.
struct SocketAddressText {
  std::string ip;  // without brackets, ready for the platform's address parser
  bool is_v6 = false;
  std::uint16_t port = 0;
};
[[nodiscard]] std::optional<SocketAddressText> parse_socket_address(std::string_view text);

// `address` as above. Errors are the user-facing text: kInvalidSocketAddress, kNotReady or the
// system's socket error (connection, write and read each limited to 2 seconds).
[[nodiscard]] std::expected<void, std::string> healthcheck(std::string_view address);

}  // namespace pellucor::host
