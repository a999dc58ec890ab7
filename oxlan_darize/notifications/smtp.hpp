#pragma once
// Hands one message to the configured SMTP server: a plain connection whose greeting must be
// 220, upgraded with STARTTLS (required; the certificate and host name are verified) before the
// login, then one sender and one recipient. With a login configured, a server that offers no
// authentication is a failure: the message never goes out unauthenticated. Every dialogue that
// got past the greeting ends with QUIT, a failed one too. Failures are values whose code tells
// the three kinds apart. Each wait is bounded as a whole (a reply that trickles in byte by byte
// still ends within the wait of its start), so one send is bounded, and a caller's stop ends it
// at once.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/name_resolver.hpp"
#include "notifications/alert_text.hpp"
#include "notifications/settings.hpp"
#include "notifications/smtp_reply.hpp"

namespace oxlan::notifications {

enum class SmtpFailure {
  kLoginRefused = 1,  // the server rejected the login
  kGreetingRefused,   // the server's greeting was not its ready reply (220)
  kOtherFailure,      // anything else
};
inline constexpr SmtpFailure kSmtpLoginRefused = SmtpFailure::kLoginRefused;
inline constexpr SmtpFailure kSmtpGreetingRefused = SmtpFailure::kGreetingRefused;
inline constexpr SmtpFailure kSmtpOtherFailure = SmtpFailure::kOtherFailure;

// Each network wait of a send, from its start to its end: the name look-up, the connection
// (shared among the host's addresses), the TLS handshake, each write and each whole reply.
inline constexpr long kSmtpTimeoutSeconds = 15;

class MailSender {
 public:
  virtual ~MailSender() = default;
  // Logs in with the config's SMTP account on its host and port and sends `message`. A stop
  // request ends the send at once, as a failure of the other kind.
  virtual common::Expected<void> send(const NotificationConfig& config, const MailMessage& message,
                                      std::stop_token stop = {}) = 0;
};

// Where the dialogue's bytes pass: the socket (TLS once upgraded) in a real send, a script in
// tests. A failure of any of these ends the dialogue.
class SmtpTransport {
 public:
  virtual ~SmtpTransport() = default;
  // All of `bytes`, within one wait from now.
  virtual common::Expected<void> write(std::string_view bytes) = 0;
  // Hands what the server sends next (at least a byte) to `replies`; a failure once `until`
  // has passed.
  virtual common::Expected<void> read_more(SmtpReplyReader& replies, std::chrono::steady_clock::time_point until) = 0;
  // TLS over the connection, the server's certificate checked.
  virtual common::Expected<void> start_tls() = 0;
  // The name the client greets with.
  virtual std::string greeting_name() const = 0;
  // False once nothing more can be spoken on it (a read, a write or a handshake failed).
  virtual bool usable() const = 0;
};

// The dialogue over a connection made, from the server's greeting to QUIT: STARTTLS, the login
// (when the config has one), the message; each reply within `wait`. The envelope's addresses
// are checked by the caller.
common::Expected<void> smtp_dialogue(SmtpTransport& transport, const NotificationConfig& config,
                                     const MailMessage& message, std::chrono::seconds wait);

struct SmtpOptions {
  std::optional<std::filesystem::path> ca_file;  // none: the system's trusted roots
  std::chrono::seconds wait{kSmtpTimeoutSeconds};
  // Looks up the host; none: only address literals and "localhost" resolve.
  const common::NameResolver* resolver = nullptr;
};

// The real sender: the SMTP dialogue over a socket, TLS through OpenSSL. The password goes only
// over TLS, never into an error text.
class SmtpMailSender : public MailSender {
 public:
  explicit SmtpMailSender(SmtpOptions options = {}) : options_(std::move(options)) {}
  common::Expected<void> send(const NotificationConfig& config, const MailMessage& message,
                              std::stop_token stop = {}) override;

 private:
  SmtpOptions options_;
};

}  // namespace oxlan::notifications
