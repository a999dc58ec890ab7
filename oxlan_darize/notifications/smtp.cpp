#include "notifications/smtp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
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

// A write to a peer that has gone raises SIGPIPE, which would end the whole program. It is held
// for this thread while the dialogue runs, and one the dialogue raised is taken back.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    held_ = ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before_) == 0;
  }
  ~SigpipeHold() {
    if (!held_) return;
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    if (!was_pending_) {
      const timespec none{0, 0};
      while (::sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t before_{};
  bool held_ = false;
  bool was_pending_ = false;
};

using Reply = SmtpReply;

// One SMTP connection: a socket, then a TLS session over it once upgraded.
class Session {
 public:
  Session(std::string host, int port, const SmtpOptions& options)
      : host_(std::move(host)), port_(port), options_(options) {}
  ~Session() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (context_ != nullptr) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Resolves the host and connects to the first address that answers, within one wait.
  Result connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port_);
    if (const int rc = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found); rc != 0) {
      return Result::failure("cannot resolve the SMTP host " + host_ + ": " + ::gai_strerror(rc), kSmtpOtherFailure);
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    const auto until = Clock::now() + options_.wait;
    std::string last_error = "no address";
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
      const int fd =
          ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
      if (fd < 0) {
        last_error = errno_text(errno);
        continue;
      }
      int error = 0;
      if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) error = wait_connected(fd, until);
      }
      if (error == 0 && blocking_with_timeouts(fd)) {
        fd_ = fd;
        return {};
      }
      last_error = error == 0 ? errno_text(errno) : errno_text(error);
      ::close(fd);
      if (Clock::now() >= until) break;
    }
    return Result::failure("cannot connect to " + host_ + ":" + service + ": " + last_error, kSmtpOtherFailure);
  }

  // The next reply, all its lines.
  common::Expected<Reply> read_reply() {
    for (;;) {
      common::Expected<std::optional<Reply>> reply = replies_.next();
      if (!reply) {
        broken_ = true;
        return common::Error{reply.error(), kSmtpOtherFailure};
      }
      if (*reply) return std::move(**reply);
      if (Result more = read_more(); !more) return more.take_error();
    }
  }

  // A command and the reply to it.
  common::Expected<Reply> command(std::string_view line) {
    if (Result sent = write(std::string(line) + "\r\n"); !sent) return sent.take_error();
    return read_reply();
  }

  Result write(std::string_view data) {
    while (!data.empty()) {
      ssize_t written = 0;
      if (ssl_ != nullptr) {
        const int size = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
        ERR_clear_error();
        const int rc = SSL_write(ssl_, data.data(), size);
        if (rc <= 0) return io_failure("write", SSL_get_error(ssl_, rc));
        written = rc;
      } else {
        written = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0)
          return Result::failure("the connection failed while writing: " + io_errno_text(errno), kSmtpOtherFailure);
      }
      data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

  // TLS over the connection, the server's certificate checked against the trusted roots and
  // the host name.
  Result start_tls() {
    // Whatever the server sent after its go-ahead came before any protection: a man in the
    // middle may have put it there to be read as replies over TLS.
    if (replies_.holds_bytes()) {
      broken_ = true;
      return Result::failure("the server sent more than its answer to STARTTLS", kSmtpOtherFailure);
    }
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
      return Result::failure("cannot set up TLS: " + tls_error_text(), kSmtpOtherFailure);
    }
    if (is_ip_address(host_)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str());
    } else {
      SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl_, host_.c_str());
      SSL_set_tlsext_host_name(ssl_, host_.c_str());
    }
    ERR_clear_error();
    const int rc = SSL_connect(ssl_);
    if (rc != 1) {
      const long verified = SSL_get_verify_result(ssl_);
      std::string why = verified != X509_V_OK ? std::string("the server's certificate is not trusted: ") +
                                                    X509_verify_cert_error_string(verified)
                                              : "the TLS handshake failed: " + tls_error_text();
      // No command can be spoken on a half-made TLS session.
      SSL_free(ssl_);
      ssl_ = nullptr;
      broken_ = true;
      return Result::failure(std::move(why), kSmtpOtherFailure);
    }
    return {};
  }

  // The name the client greets with: the address literal of its own end of the connection.
  std::string greeting_name() const {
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

  // Ends the dialogue politely when it still can be spoken; a server that has gone is no failure.
  void quit() {
    if (broken_ || fd_ < 0) return;
    if (write("QUIT\r\n")) (void)read_reply();
  }

 private:
  static int wait_connected(int fd, Clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return ETIMEDOUT;
      pollfd watch{fd, POLLOUT, 0};
      const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return errno;
      if (ready == 0) continue;
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
      return error;
    }
  }

  // Back to blocking, each read and write bounded by the wait.
  bool blocking_with_timeouts(int fd) const {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(options_.wait.count());
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
  }

  static std::string io_errno_text(int error) {
    return error == EAGAIN || error == EWOULDBLOCK ? std::string("no answer within the time-out") : errno_text(error);
  }

  Result io_failure(const char* what, int tls_error) {
    const int saved = errno;
    broken_ = true;
    std::string why;
    if (tls_error == SSL_ERROR_ZERO_RETURN) {
      why = "the server closed the connection";
    } else if (tls_error == SSL_ERROR_SYSCALL || tls_error == SSL_ERROR_WANT_READ ||
               tls_error == SSL_ERROR_WANT_WRITE) {
      why = saved == 0 ? std::string("the server closed the connection") : io_errno_text(saved);
    } else {
      why = tls_error_text();
    }
    return Result::failure(
        std::string("the connection failed while ") + (what[0] == 'w' ? "writing" : "reading") + ": " + why,
        kSmtpOtherFailure);
  }

  // What the server sent next, handed to the reply reader.
  Result read_more() {
    char chunk[4096];
    for (;;) {
      ssize_t got = 0;
      errno = 0;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        const int rc = SSL_read(ssl_, chunk, sizeof chunk);
        if (rc <= 0) return io_failure("read", SSL_get_error(ssl_, rc));
        got = rc;
      } else {
        got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          broken_ = true;
          return Result::failure("the connection failed while reading: " + io_errno_text(errno), kSmtpOtherFailure);
        }
        if (got == 0) {
          broken_ = true;
          return Result::failure("the server closed the connection", kSmtpOtherFailure);
        }
      }
      replies_.feed(std::string_view(chunk, static_cast<std::size_t>(got)));
      return {};
    }
  }

  std::string host_;
  int port_;
  const SmtpOptions& options_;
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool broken_ = false;  // no command can be spoken any more
  SmtpReplyReader replies_;
};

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

common::Expected<void> SmtpMailSender::send(const NotificationConfig& config, const MailMessage& message) {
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
  const SigpipeHold hold;
  Session session(config.smtp_host, static_cast<int>(config.smtp_port), options_);
  if (Result connected = session.connect(); !connected) return connected;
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

}  // namespace oxlan::notifications
