#include "hive_link/relay_url.hpp"

// Boost.URL is header-only here; its sources are compiled into this one file.
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>
#include <boost/url/url_view.hpp>

namespace oxlan::hive_link {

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
      break;
    default:
      return common::Error{"the relay URL names no usable host"};
  }
  if (endpoint.host.empty()) return common::Error{"the relay URL names no host"};
  if (view.has_port()) {
    if (view.port_number() == 0) return common::Error{"the relay URL's port is not valid"};
    endpoint.port = std::to_string(view.port_number());
  } else {
    endpoint.port = endpoint.tls ? "443" : "80";
  }
  endpoint.target = std::string(view.encoded_path());
  if (endpoint.target.empty()) endpoint.target = "/";
  if (view.has_query()) endpoint.target += "?" + std::string(view.encoded_query());
  return endpoint;
}

}  // namespace oxlan::hive_link
