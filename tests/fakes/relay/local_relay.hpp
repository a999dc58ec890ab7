#pragma once
// A colony relay on 127.0.0.1 for the tests: registers nodes (checking their registration
// proof), answers pulls, forwards vaccinations to the other nodes, and misbehaves on request
// (binary, oversized and malformed frames, bad JSON, dropped connections, silence). Plain ws:// or wss://
// with certificates made for the run.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/json_text.hpp"

namespace oxlan::testing {

// A CA and the server certificates signed for one test run (PEM texts).
struct TestCertificates {
  struct Pair {
    std::string certificate;
    std::string key;
  };
  std::string ca;   // what the client is told to trust
  Pair good;        // SAN localhost and 127.0.0.1
  Pair wrong_host;  // SAN other.invalid only
  Pair expired;     // valid until yesterday
  Pair untrusted;   // signed by a CA the client does not know
  // Made once per process.
  static const TestCertificates& instance();
};

enum class RelayCertificate { kGood, kWrongHost, kExpired, kUntrusted };

class LocalRelay {
 public:
  struct Options {
    bool tls = false;
    RelayCertificate certificate = RelayCertificate::kGood;
    std::string secret = "oxlan-colony-hive-public";  // the registration key it checks
  };

  LocalRelay();
  explicit LocalRelay(Options options);
  ~LocalRelay();
  LocalRelay(const LocalRelay&) = delete;
  LocalRelay& operator=(const LocalRelay&) = delete;

  unsigned short port() const;
  // ws://127.0.0.1:PORT/colony, or wss://localhost:PORT/colony with TLS.
  std::string url() const;

  // Waits until `ready` holds (checked at every event of the relay) or `within` passes.
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds within = std::chrono::seconds(20));

  // Every text frame received, parsed (unparsable ones as their text), in order.
  std::vector<common::Json> frames() const;
  std::vector<common::Json> frames_of_type(std::string_view type) const;
  // Node ids whose "register" carried the right proof, and those refused.
  std::vector<std::string> registered() const;
  std::vector<std::string> refused() const;
  int connections_accepted() const;
  int connections_open() const;

  // What the relay sends: the welcome's "latest_signatures" and the answer to a pull.
  void set_welcome_signatures(common::Json signatures);
  void set_pull_answer(common::Json signatures);
  // A record sent as a "vaccination" to every node right after its welcome.
  void set_vaccination_on_register(common::Json record);
  // Don't answer registrations with a welcome.
  void set_no_welcome(bool value);
  // Ends the sessions of the next registrations, one close each (its code and reason), right
  // after their welcome.
  void close_after_welcome(std::vector<std::pair<int, std::string>> closes);

  // To every open connection.
  void send_text(std::string text);
  void send_texts(std::vector<std::string> texts);  // one after the other, as fast as they go
  void send_binary(std::string bytes);
  // Writes `bytes` as they are on every connection, outside the relay's own framing (for frames
  // that break the WebSocket protocol).
  void send_raw(std::string bytes);
  // Ends every connection with a closing handshake carrying `code` and `reason` (after what
  // was sent before it).
  void close_all(int code, std::string reason);
  // Closes every connection's socket without a closing handshake.
  void drop_all();
  // Stops reading: no pong, no frame handled, until set_silent(false).
  void set_silent(bool silent);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace oxlan::testing
