// IP socket addresses (see socket_address.hpp), read with Boost.URL's address grammars.
#include "text/socket_address.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <charconv>

namespace pellucor::text {
namespace {

constexpr std::size_t kMaxPortDigits = 5;
constexpr unsigned kMaxPort = 65535;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The length check keeps long digit runs away from from_chars; five digits still allow 99999,
  // which the range check below refuses.
  if (text.empty() || text.size() > kMaxPortDigits) return std::nullopt;
  unsigned number = 0;
  // from_chars takes no sign or space, and requiring `end` to reach the text's end refuses
  // trailing bytes, so "80x" gives nothing.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number > kMaxPort) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(number);
}

}  // namespace

bool SocketAddress::is_loopback() const {
  if (is_v6) {
    const auto address = boost::urls::parse_ipv6_address(ip);
    return address && address->is_loopback();
  }
  const auto address = boost::urls::parse_ipv4_address(ip);
  return address && (address->to_uint() >> 24) == 127;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The last ':' splits off the port because an IPv6 address has colons of its own: "[::1]:8080"
  // gives host "[::1]" and port "8080", while an unbracketed "::1:80" gives "::1", which the IPv4
  // check below refuses.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  // The stored `ip` loses its brackets and `is_v6` records them, so format_socket_address writes
  // them back.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (!boost::urls::parse_ipv6_address(inner)) return std::nullopt;
    return SocketAddress{std::string(inner), true, *port};
  }
  if (!boost::urls::parse_ipv4_address(host)) return std::nullopt;
  return SocketAddress{std::string(host), false, *port};
}

std::string format_socket_address(const SocketAddress& address) {
  std::string text;
  text.reserve(address.ip.size() + 8);
  if (address.is_v6) {
    text.push_back('[');
    text.append(address.ip);
    text.push_back(']');
  } else {
    text.append(address.ip);
  }
  text.push_back(':');
  // Eight characters hold the at most five digits of a 16-bit port.
  char digits[8];
  const auto written = std::to_chars(digits, digits + sizeof digits, address.port);
  text.append(digits, written.ptr);
  return text;
}

}  // namespace pellucor::text
