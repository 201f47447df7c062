// The `healthcheck` command's client: asks /readyz of a running service and succeeds only on an
// answer that starts with "HTTP/1.1 200 ". Also the parser of IP socket addresses it uses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "text/socket_address.hpp"

namespace pellucor::serving {

inline constexpr std::string_view kInvalidSocketAddress = "invalid socket address syntax";
inline constexpr std::string_view kNotReady = "Ostrabine is not ready";

// The address is read as the configuration's `listen` is (text/socket_address.hpp).
using SocketAddressText = text::SocketAddress;
using text::parse_socket_address;

// `address` as above. Errors are the user-facing text: kInvalidSocketAddress, kNotReady or the
// system's socket error (connection, write and read each limited to 2 seconds).
[[nodiscard]] std::expected<void, std::string> healthcheck(std::string_view address);

}  // namespace pellucor::serving
