#pragma once
// Name resolution as a seam. A look-up can hang for as long as the system's resolver likes, so
// callers give it a deadline and a stop token: a client being stopped never waits for DNS.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace oxlan::common {

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // The numeric addresses of `host` ("127.0.0.1", "::1"), in the resolver's order. An error when
  // nothing is found, the deadline passes or `stop` is requested first.
  virtual Expected<std::vector<std::string>> resolve(std::string_view host, std::stop_token stop,
                                                     std::chrono::milliseconds within) const = 0;
};

// What needs no resolver at all: an address literal as it is (brackets of an IPv6 one removed),
// "localhost" as the loopback addresses; std::nullopt for any other name.
std::optional<std::vector<std::string>> resolve_without_lookup(std::string_view host);

// True for an address literal in 127.0.0.0/8 or ::1 (brackets allowed).
bool is_loopback_address(std::string_view address);

// The system's resolver (getaddrinfo), run on one worker thread of its own so that the caller
// can stop waiting; a look-up the caller gave up on finishes there and is dropped. Literals and
// "localhost" never reach it.
class SystemNameResolver : public NameResolver {
 public:
  Expected<std::vector<std::string>> resolve(std::string_view host, std::stop_token stop,
                                             std::chrono::milliseconds within) const override;
};

// Resolves only what resolve_without_lookup answers: nothing leaves the machine. The resolver of
// every context that is not the real one.
class LoopbackOnlyResolver : public NameResolver {
 public:
  Expected<std::vector<std::string>> resolve(std::string_view host, std::stop_token stop,
                                             std::chrono::milliseconds within) const override;
};

}  // namespace oxlan::common
