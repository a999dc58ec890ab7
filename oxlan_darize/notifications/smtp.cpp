#include "notifications/smtp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/name_resolver.hpp"
#include "common/owned_fd.hpp"
#include "common/sigpipe_hold.hpp"
#include "common/socket_address.hpp"
#include "common/text.hpp"
#include "notifications/smtp_reply.hpp"

namespace oxlan::notifications {

namespace {

using Result = common::Expected<void>;
using Clock = std::chrono::steady_clock;

// A host name or address that may be looked up as it is.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_ip_address(const std::string& host) {
  in6_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 || ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

std::string errno_text(int error) {
  return std::strerror(error);
}

// What OpenSSL's queue says went wrong, most recent last; emptied.
std::string tls_error_text() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "no further detail" : text;
}

using Reply = SmtpReply;

// A stop request wakes the dialogue's waits through this descriptor.
struct WakeOnStop {
  int fd;
  void operator()() const noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
  }
};

// One SMTP connection: a socket, then a TLS session over it once upgraded. The socket stays
// non-blocking, and every wait on it runs against a deadline of its own and the caller's stop:
// a per-read time-out would let a server that sends one byte at a time hold the send for ever.
class Connection final : public SmtpTransport {
 public:
  Connection(std::string host, int port, const SmtpOptions& options, std::stop_token stop)
      : host_(std::move(host)),
        port_(port),
        options_(options),
        stop_(std::move(stop)),
        wake_(stop_.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {
    if (wake_) on_stop_.emplace(stop_, WakeOnStop{wake_.get()});
  }
  ~Connection() override {
    // The socket is non-blocking: the close notice goes out if it can, nobody waits for it.
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (context_ != nullptr) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Resolves the host and connects to the first address that answers. Each address gets an
  // even share of what is left of the wait, so one that never answers leaves time for the rest.
  Result connect() {
    const common::LoopbackOnlyResolver loopback_only{};
    const common::NameResolver& resolver = options_.resolver != nullptr ? *options_.resolver : loopback_only;
    const common::Expected<std::vector<std::string>> addresses = resolver.resolve(host_, stop_, options_.wait);
    if (stop_.stop_requested()) return stopped();
    if (!addresses) return Result::failure(addresses.error(), kSmtpOtherFailure);
    const std::string service = std::to_string(port_);
    const auto until = Clock::now() + options_.wait;
    std::string last_error = "no address";
    const std::size_t count = addresses->size();
    for (std::size_t i = 0; i < count; ++i) {
      const auto now = Clock::now();
      if (now >= until) break;
      const auto share = now + (until - now) / static_cast<long>(count - i);
      const std::optional<common::SocketAddress> target =
          common::socket_address((*addresses)[i], static_cast<std::uint16_t>(port_));
      if (!target) {
        last_error = "not a numeric address: " + common::text::escape_control(common::text::head((*addresses)[i], 64));
        continue;
      }
      const int fd = ::socket(target->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        last_error = errno_text(errno);
        continue;
      }
      int error = 0;
      if (::connect(fd, target->get(), target->length) != 0) {
        error = errno;
        if (error == EINPROGRESS) error = wait_connected(fd, share);
      }
      if (error == 0) {
        fd_ = fd;
        return {};
      }
      ::close(fd);
      if (error == ECANCELED) return stopped();
      last_error = errno_text(error);
    }
    return Result::failure("cannot connect to " + host_ + ":" + service + ": " + last_error, kSmtpOtherFailure);
  }

  Result write(std::string_view data) override {
    const auto until = Clock::now() + options_.wait;
    const std::string late = "the server did not take what was sent within " + waited();
    while (!data.empty()) {
      if (stop_.stop_requested()) return stopped();
      if (ssl_ != nullptr) {
        // A write that must be repeated is repeated with the same bytes, as TLS requires.
        const int size = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
        ERR_clear_error();
        errno = 0;
        const int rc = SSL_write(ssl_, data.data(), size);
        if (rc > 0) {
          data.remove_prefix(static_cast<std::size_t>(rc));
          continue;
        }
        const int error = SSL_get_error(ssl_, rc);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return io_failure("writing", error);
        if (Result ready = wait_for(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until, late); !ready) {
          return ready;
        }
        continue;
      }
      const ssize_t written = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (written >= 0) {
        data.remove_prefix(static_cast<std::size_t>(written));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        broken_ = true;
        return Result::failure("the connection failed while writing: " + errno_text(errno), kSmtpOtherFailure);
      }
      if (Result ready = wait_for(POLLOUT, until, late); !ready) return ready;
    }
    return {};
  }

  // What the server sent next, handed to the reply reader; a failure once `until` has passed.
  Result read_more(SmtpReplyReader& replies, Clock::time_point until) override {
    const std::string late = "the server did not finish its reply within " + waited();
    char chunk[4096];
    for (;;) {
      if (stop_.stop_requested()) return stopped();
      if (ssl_ != nullptr) {
        ERR_clear_error();
        errno = 0;
        const int rc = SSL_read(ssl_, chunk, sizeof chunk);
        if (rc > 0) {
          replies.feed(std::string_view(chunk, static_cast<std::size_t>(rc)));
          return {};
        }
        const int error = SSL_get_error(ssl_, rc);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return io_failure("reading", error);
        if (Result ready = wait_for(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until, late); !ready) {
          return ready;
        }
        continue;
      }
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got > 0) {
        replies.feed(std::string_view(chunk, static_cast<std::size_t>(got)));
        return {};
      }
      if (got == 0) {
        broken_ = true;
        return Result::failure("the server closed the connection", kSmtpOtherFailure);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        broken_ = true;
        return Result::failure("the connection failed while reading: " + errno_text(errno), kSmtpOtherFailure);
      }
      if (Result ready = wait_for(POLLIN, until, late); !ready) return ready;
    }
  }

  // TLS over the connection, the server's certificate checked against the trusted roots and
  // the host name; the handshake within one wait.
  Result start_tls() override {
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr) return Result::failure("cannot set up TLS: " + tls_error_text(), kSmtpOtherFailure);
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    const bool roots = options_.ca_file
                           ? SSL_CTX_load_verify_locations(context_, options_.ca_file->c_str(), nullptr) == 1
                           : SSL_CTX_set_default_verify_paths(context_) == 1;
    if (!roots) return Result::failure("cannot load the trusted roots: " + tls_error_text(), kSmtpOtherFailure);
    ssl_ = SSL_new(context_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
      return abandon_tls("cannot set up TLS: " + tls_error_text());
    }
    // Without the name (or address) set, any trusted certificate would do: a failure here
    // ends the send rather than leave the check out.
    if (is_ip_address(host_)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str()) != 1) {
        return abandon_tls("cannot set the address the server's certificate must name: " + tls_error_text());
      }
    } else {
      SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl_, host_.c_str()) != 1) {
        return abandon_tls("cannot set the name the server's certificate must carry: " + tls_error_text());
      }
      SSL_set_tlsext_host_name(ssl_, host_.c_str());
    }
    const auto until = Clock::now() + options_.wait;
    const std::string late = "the TLS handshake did not finish within " + waited();
    for (;;) {
      if (stop_.stop_requested()) return abandon_tls("the send was stopped");
      ERR_clear_error();
      const int rc = SSL_connect(ssl_);
      if (rc == 1) break;
      const int error = SSL_get_error(ssl_, rc);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (Result ready = wait_for(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until, late); !ready) {
          return abandon_tls(ready.error());
        }
        continue;
      }
      const long verified = SSL_get_verify_result(ssl_);
      return abandon_tls(verified != X509_V_OK ? std::string("the server's certificate is not trusted: ") +
                                                     X509_verify_cert_error_string(verified)
                                               : "the TLS handshake failed: " + tls_error_text());
    }
    return {};
  }

  // The name the client greets with: the address literal of its own end of the connection.
  std::string greeting_name() const override {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    char text[INET6_ADDRSTRLEN] = {};
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
      if (local.ss_family == AF_INET &&
          ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text) != nullptr) {
        return "[" + std::string(text) + "]";
      }
      if (local.ss_family == AF_INET6 &&
          ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text, sizeof text) != nullptr) {
        return "[IPv6:" + std::string(text) + "]";
      }
    }
    return "[127.0.0.1]";
  }

  bool usable() const override { return !broken_ && fd_ >= 0; }

 private:
  std::string waited() const { return std::to_string(options_.wait.count()) + " s"; }

  Result stopped() {
    broken_ = true;
    return Result::failure("the send was stopped", kSmtpOtherFailure);
  }

  // Until `fd` is ready for `events`, the stop is requested or `until` passes: 0 when ready,
  // ETIMEDOUT, ECANCELED for the stop, or the error of poll.
  int wait_on(int fd, short events, Clock::time_point until) const {
    for (;;) {
      if (stop_.stop_requested()) return ECANCELED;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return ETIMEDOUT;
      pollfd watch[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
      const nfds_t count = wake_ ? 2 : 1;
      const int ready = ::poll(watch, count, static_cast<int>(std::min<long long>(left, 60'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return errno;
      if (ready == 0) continue;
      if (count == 2 && watch[1].revents != 0) return ECANCELED;
      // An error or a hang-up counts as ready: the read or write that follows tells which.
      return 0;
    }
  }

  // The same on the connection, as a result: `late` is the failure when time runs out.
  Result wait_for(short events, Clock::time_point until, const std::string& late) {
    const int waited_for = wait_on(fd_, events, until);
    if (waited_for == 0) return {};
    if (waited_for == ECANCELED) return stopped();
    broken_ = true;
    if (waited_for == ETIMEDOUT) return Result::failure(late, kSmtpOtherFailure);
    return Result::failure("the connection failed: " + errno_text(waited_for), kSmtpOtherFailure);
  }

  int wait_connected(int fd, Clock::time_point until) const {
    if (const int waited_for = wait_on(fd, POLLOUT, until); waited_for != 0) return waited_for;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }

  // Leaves a TLS session that never came to be: no command can be spoken on it.
  Result abandon_tls(std::string why) {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    broken_ = true;
    return Result::failure(std::move(why), kSmtpOtherFailure);
  }

  Result io_failure(const char* doing, int tls_error) {
    const int saved = errno;
    broken_ = true;
    std::string why;
    if (tls_error == SSL_ERROR_ZERO_RETURN || (tls_error == SSL_ERROR_SYSCALL && saved == 0)) {
      why = "the server closed the connection";
    } else if (tls_error == SSL_ERROR_SYSCALL) {
      why = errno_text(saved);
    } else {
      why = tls_error_text();
    }
    return Result::failure(std::string("the connection failed while ") + doing + ": " + why, kSmtpOtherFailure);
  }

  std::string host_;
  int port_;
  const SmtpOptions& options_;
  std::stop_token stop_;
  common::OwnedFd wake_;
  std::optional<std::stop_callback<WakeOnStop>> on_stop_;  // after wake_: gone before it closes
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool broken_ = false;  // no command can be spoken any more
};

// The dialogue's side of a connection: the server's replies as they come, and whether a
// command can still be spoken.
class Session {
 public:
  Session(SmtpTransport& transport, std::chrono::seconds wait) : transport_(transport), wait_(wait) {}

  // The next reply, all its lines, within one wait from now however its bytes arrive.
  common::Expected<Reply> read_reply() {
    const auto until = Clock::now() + wait_;
    for (;;) {
      common::Expected<std::optional<Reply>> reply = replies_.next();
      if (!reply) {
        broken_ = true;
        return common::Error{reply.error(), kSmtpOtherFailure};
      }
      if (*reply) return std::move(**reply);
      if (Result more = transport_.read_more(replies_, until); !more) return more.take_error();
    }
  }

  // A command and the reply to it.
  common::Expected<Reply> command(std::string_view line) {
    if (Result sent = write(std::string(line) + "\r\n"); !sent) return sent.take_error();
    return read_reply();
  }

  Result write(std::string_view data) { return transport_.write(data); }

  Result start_tls() {
    // Whatever the server sent after its go-ahead came before any protection: a man in the
    // middle may have put it there to be read as replies over TLS.
    if (replies_.holds_bytes()) {
      broken_ = true;
      return Result::failure("the server sent more than its answer to STARTTLS", kSmtpOtherFailure);
    }
    return transport_.start_tls();
  }

  std::string greeting_name() const { return transport_.greeting_name(); }

  // Ends the dialogue politely when it still can be spoken; a server that has gone is no failure.
  void quit() {
    if (broken_ || !transport_.usable()) return;
    if (write("QUIT\r\n")) (void)read_reply();
  }

 private:
  SmtpTransport& transport_;
  std::chrono::seconds wait_;
  SmtpReplyReader replies_;
  bool broken_ = false;  // the server's replies can no longer be read
};

// The CRAM-MD5 answer's digest (RFC 2195): HMAC-MD5 of the challenge keyed with the password,
// in lower-case hexadecimal; nullopt where this OpenSSL offers no MD5.
std::optional<std::string> hmac_md5_hex(std::string_view key, std::string_view challenge) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &size) == nullptr) {
    return std::nullopt;
  }
  return common::to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

bool offers(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The message as DATA carries it: every line starting with "." gets one more, CRLF line ends,
// then the lone ".".
std::string data_lines(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 64);
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (line_start && c == '.') out += '.';
    if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
    out += c;
    line_start = c == '\n';
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

// EHLO, or HELO for a server that refuses it.
common::Expected<Reply> greet(Session& session) {
  const std::string name = session.greeting_name();
  common::Expected<Reply> hello = session.command("EHLO " + name);
  if (!hello) return hello;
  if (hello->code == 250) return hello;
  hello = session.command("HELO " + name);
  if (!hello) return hello;
  if (hello->code != 250) return common::Error{"the server refused the greeting: " + hello->shown(), kSmtpOtherFailure};
  return hello;
}

// The first mechanism the server offers of PLAIN, LOGIN and CRAM-MD5. The session is already
// TLS with a verified server, so the one-step PLAIN comes first; CRAM-MD5 comes last because a
// server that keeps only hashed passwords may offer it and then refuse every login through it.
Result log_in(Session& session, const Reply& hello, const NotificationConfig& config) {
  const std::vector<std::string> mechanisms = hello.mechanisms();
  if (mechanisms.empty()) return Result::failure("the server offers no authentication", kSmtpOtherFailure);
  const auto refused = [](const Reply& reply) {
    return Result::failure("the server refused the login: " + reply.shown(),
                           reply.code >= 500 ? kSmtpLoginRefused : kSmtpOtherFailure);
  };
  if (offers(mechanisms, "PLAIN")) {
    const std::string secret = std::string(1, '\0') + config.smtp_user + '\0' + config.smtp_pass;
    common::Expected<Reply> reply = session.command("AUTH PLAIN " + common::base64_encode(secret));
    if (!reply) return reply.take_error();
    if (reply->code == 334) {
      reply = session.command(common::base64_encode(secret));
      if (!reply) return reply.take_error();
    }
    return reply->code == 235 ? Result() : refused(*reply);
  }
  if (offers(mechanisms, "LOGIN")) {
    common::Expected<Reply> reply = session.command("AUTH LOGIN");
    if (!reply) return reply.take_error();
    for (const std::string* part : {&config.smtp_user, &config.smtp_pass}) {
      if (reply->code != 334) return refused(*reply);
      reply = session.command(common::base64_encode(*part));
      if (!reply) return reply.take_error();
    }
    return reply->code == 235 ? Result() : refused(*reply);
  }
  if (offers(mechanisms, "CRAM-MD5")) {
    common::Expected<Reply> reply = session.command("AUTH CRAM-MD5");
    if (!reply) return reply.take_error();
    if (reply->code != 334) return refused(*reply);
    const std::string_view offered = reply->lines.empty() ? std::string_view() : std::string_view(reply->lines.front());
    const std::optional<std::string> challenge = common::base64_decode(common::text::strip(offered));
    std::optional<std::string> digest;
    std::string why = "the server's CRAM-MD5 challenge is not base64";
    if (challenge) {
      digest = hmac_md5_hex(config.smtp_pass, *challenge);
      if (!digest) why = "cannot compute the CRAM-MD5 answer: " + tls_error_text();
    }
    if (!digest) {
      // "*" cancels the exchange (RFC 4954), so the dialogue can still end with QUIT.
      if (const common::Expected<Reply> cancelled = session.command("*"); !cancelled) return cancelled.take_error();
      return Result::failure(std::move(why), kSmtpOtherFailure);
    }
    reply = session.command(common::base64_encode(config.smtp_user + " " + *digest));
    if (!reply) return reply.take_error();
    return reply->code == 235 ? Result() : refused(*reply);
  }
  return Result::failure(
      "the server offers no authentication this client speaks (" +
          common::text::escape_control(common::text::head(common::text::join(mechanisms, " "), 100)) + ")",
      kSmtpOtherFailure);
}

// Everything after the greeting: STARTTLS, the login, the message.
Result converse(Session& session, const NotificationConfig& config, const MailMessage& message) {
  common::Expected<Reply> hello = greet(session);
  if (!hello) return hello.take_error();
  if (!offers(hello->keywords(), "STARTTLS")) {
    return Result::failure("the server does not offer STARTTLS", kSmtpOtherFailure);
  }
  const common::Expected<Reply> upgrade = session.command("STARTTLS");
  if (!upgrade) return upgrade.take_error();
  if (upgrade->code != 220)
    return Result::failure("the server refused STARTTLS: " + upgrade->shown(), kSmtpOtherFailure);
  if (Result secured = session.start_tls(); !secured) return secured;
  hello = greet(session);
  if (!hello) return hello.take_error();

  if (!config.smtp_user.empty() || !config.smtp_pass.empty()) {
    if (Result logged_in = log_in(session, *hello, config); !logged_in) return logged_in;
  }
  const auto step = [&](const std::string& line, std::initializer_list<int> wanted, std::string_view what) -> Result {
    const common::Expected<Reply> reply = session.command(line);
    if (!reply) return reply.take_error();
    if (std::find(wanted.begin(), wanted.end(), reply->code) == wanted.end()) {
      return Result::failure("the server refused " + std::string(what) + ": " + reply->shown(), kSmtpOtherFailure);
    }
    return {};
  };
  if (Result sender = step("MAIL FROM:<" + message.sender + ">", {250}, "the sender"); !sender) return sender;
  if (Result recipient = step("RCPT TO:<" + message.recipient + ">", {250, 251}, "the recipient"); !recipient) {
    return recipient;
  }
  if (Result data = step("DATA", {354}, "the message"); !data) return data;
  if (Result sent = session.write(data_lines(message.data)); !sent) return sent;
  const common::Expected<Reply> accepted = session.read_reply();
  if (!accepted) return accepted.take_error();
  if (accepted->code != 250)
    return Result::failure("the server refused the message: " + accepted->shown(), kSmtpOtherFailure);
  return {};
}

}  // namespace

common::Expected<void> smtp_dialogue(SmtpTransport& transport, const NotificationConfig& config,
                                     const MailMessage& message, std::chrono::seconds wait) {
  Session session(transport, wait);
  const common::Expected<Reply> greeting = session.read_reply();
  if (!greeting) return greeting.take_error();
  if (greeting->code != 220) {
    session.quit();
    return Result::failure("the server did not greet as ready: " + greeting->shown(), kSmtpGreetingRefused);
  }
  const Result done = converse(session, config, message);
  session.quit();
  return done;
}

common::Expected<void> SmtpMailSender::send(const NotificationConfig& config, const MailMessage& message,
                                            std::stop_token stop) {
  if (!is_host_name(config.smtp_host)) return Result::failure("the SMTP host is not a host name", kSmtpOtherFailure);
  if (config.smtp_port < 1 || config.smtp_port > 65535) {
    return Result::failure("the SMTP port " + std::to_string(config.smtp_port) + " is out of range", kSmtpOtherFailure);
  }
  // The envelope's addresses stand inside a command line: nothing may end it early.
  for (const std::string* address : {&message.sender, &message.recipient}) {
    if (address->find_first_of("\r\n<>") != std::string::npos) {
      return Result::failure("an address holds a character that is not allowed", kSmtpOtherFailure);
    }
  }
  // A peer that has gone must not end the whole program: its writes fail instead.
  const common::SigpipeHold hold;
  Connection connection(config.smtp_host, static_cast<int>(config.smtp_port), options_, std::move(stop));
  if (Result connected = connection.connect(); !connected) return connected;
  return smtp_dialogue(connection, config, message, options_.wait);
}

}  // namespace oxlan::notifications
