#pragma once
// A relay endpoint taken apart: "wss://host:port/path?query".

#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace oxlan::hive_link {

struct RelayEndpoint {
  bool tls = true;     // wss (true) or ws (false)
  std::string host;    // a name or an address, IPv6 without brackets
  std::string port;    // the given one, else 443 (wss) or 80 (ws)
  std::string target;  // the path ("/" when empty) and the query
};

// Only ws:// and wss:// with a host are taken; credentials in the URL are refused.
common::Expected<RelayEndpoint> parse_relay_url(std::string_view url);

}  // namespace oxlan::hive_link
