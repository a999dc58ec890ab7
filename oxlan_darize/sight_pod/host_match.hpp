#pragma once
// Host tests shared by the page analyzer and the browse worker.

#include <string>
#include <string_view>
#include <vector>

namespace oxlan::sight_pod {

// The host of a URL as a browser reaches it (common::read_web_host: lower-case ASCII, an IPv4
// address in any form dotted, an IPv6 address without its brackets), without user information
// and port; empty when the URL has no authority part or one that does not parse (an unclosed
// "[", a host the browser refuses). A backslash counts as a slash, as in a browser.
std::string url_host(std::string_view url);

// True when `host` is one of `domains` or lies below one ("api.example.com" below
// "example.com"; not "example.com.evil.tk" nor "notexample.com"). Entries are compared in lower
// case and empty entries stand for nothing, so an empty host is never admitted. An address is
// admitted only by an entry of the same address, in any form ("0x7f.1" admits 127.0.0.1, "0.0.1"
// does not).
bool host_in_domains(std::string_view host, const std::vector<std::string>& domains);

}  // namespace oxlan::sight_pod
