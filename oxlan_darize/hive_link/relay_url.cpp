#include "hive_link/relay_url.hpp"

// Boost.URL is header-only here; its sources are compiled into this one file.
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <string>
#include <string_view>

namespace oxlan::hive_link {
namespace {

// What a host name may hold written out in a URL, without escapes. A name decoded from its
// escapes into anything else (a blank, a line break, a quote, a delimiter, a byte beyond ASCII)
// would reach the handshake's Host line as it is, and written back into a URL it would not read
// as the same host.
bool host_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

}  // namespace

common::Expected<RelayEndpoint> parse_relay_url(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return common::Error{"not a relay URL: " + parsed.error().message()};
  const boost::urls::url_view& view = *parsed;
  RelayEndpoint endpoint;
  std::string scheme(view.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    endpoint.tls = true;
  } else if (scheme == "ws") {
    endpoint.tls = false;
  } else {
    return common::Error{"the relay URL's scheme must be ws or wss, not " + scheme};
  }
  if (view.has_userinfo()) return common::Error{"the relay URL must not carry credentials"};
  switch (view.host_type()) {
    case boost::urls::host_type::ipv6:
      endpoint.host = view.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipv4:
      endpoint.host = view.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::name:
      endpoint.host = view.host_name();
      for (const char c : endpoint.host) {
        if (!host_name_character(c)) return common::Error{"the relay URL's host holds a character no host name has"};
      }
      break;
    default:
      return common::Error{"the relay URL names no usable host"};
  }
  if (endpoint.host.empty()) return common::Error{"the relay URL names no host"};
  if (view.has_port()) {
    // Read from the text: the parser's own number is sixteen bits and wraps (99999 would be
    // taken as 34463, another service on the same host).
    const std::string_view port(view.port());
    unsigned long number = 0;
    for (const char digit : port) {
      number = number * 10 + static_cast<unsigned long>(digit - '0');
      if (number > 65535) break;
    }
    if (port.empty() || number == 0 || number > 65535) {
      return common::Error{"the relay URL's port " + std::string(port) + " is not a port from 1 to 65535"};
    }
    endpoint.port = std::to_string(number);
  } else {
    endpoint.port = endpoint.tls ? "443" : "80";
  }
  endpoint.target = std::string(view.encoded_path());
  // The parser lets a path follow the authority without its "/" ("ws://host:99!9/x" is read as
  // port 99): such a port or host is not what was meant, and the URL is refused rather than
  // reached at another port.
  if (!endpoint.target.empty() && endpoint.target.front() != '/') {
    return common::Error{"the relay URL's host and port must be followed by \"/\" or nothing"};
  }
  if (endpoint.target.empty()) endpoint.target = "/";
  if (view.has_query()) endpoint.target += "?" + std::string(view.encoded_query());
  return endpoint;
}

}  // namespace oxlan::hive_link
