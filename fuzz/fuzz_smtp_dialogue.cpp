// The alert e-mail's whole SMTP dialogue against a server that says anything: the greeting,
// EHLO, STARTTLS, the login (PLAIN, LOGIN, CRAM-MD5 and its challenge), the envelope, the message
// and QUIT, over a script of the server's bytes instead of a socket. The first input byte says
// how those bytes arrive (pieces of 1 to 64 bytes, or a line at most at a time) and whether the
// TLS handshake fails; the second which login the config holds; the rest is what the server
// sends. Whatever it sends, the dialogue ends with a reason or a delivery, and: nothing but the
// greeting and STARTTLS goes out before TLS; every command is one line; a delivery went through
// TLS, the login (when configured), the envelope and the dot-stuffed message; a CRAM-MD5 answer
// is the user and a digest, or the cancel; the password is never in the reason.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/expected.hpp"
#include "fuzz_support.hpp"
#include "notifications/smtp.hpp"
#include "notifications/smtp_reply.hpp"

namespace {

using oxlan::common::Expected;
using oxlan::notifications::SmtpReplyReader;

constexpr std::string_view kUser = "agent@example.test";
constexpr std::string_view kPassword = "pw-Fz9!secret";
constexpr std::string_view kGreetingName = "[127.0.0.1]";
// Lines that begin with dots, and a last line without its end.
constexpr std::string_view kMessage = "Subject: alert\r\n\r\n.one dot\r\n..two dots\r\n.";

// The server's side, played from the input.
class ScriptedServer final : public oxlan::notifications::SmtpTransport {
 public:
  struct Sent {
    bool over_tls;
    std::string bytes;
  };

  ScriptedServer(std::string_view script, std::size_t piece, bool by_lines, bool handshake_fails)
      : script_(script), piece_(piece), by_lines_(by_lines), handshake_fails_(handshake_fails) {}

  Expected<void> write(std::string_view bytes) override {
    if (!open_) std::abort();  // nothing is spoken on a connection that failed
    sent_.push_back({tls_, std::string(bytes)});
    return {};
  }
  Expected<void> read_more(SmtpReplyReader& replies, std::chrono::steady_clock::time_point) override {
    if (!open_) std::abort();
    if (script_.empty()) {
      open_ = false;
      return Expected<void>::failure("the server closed the connection");
    }
    std::size_t take = std::min(piece_, script_.size());
    if (const std::size_t line_end = script_.find('\n'); by_lines_ && line_end != std::string_view::npos) {
      take = std::min(take, line_end + 1);
    }
    replies.feed(script_.substr(0, take));
    script_.remove_prefix(take);
    return {};
  }
  Expected<void> start_tls() override {
    if (!open_ || tls_) std::abort();  // TLS once, on a connection that works
    if (handshake_fails_) {
      open_ = false;
      return Expected<void>::failure("the TLS handshake failed");
    }
    tls_ = true;
    return {};
  }
  std::string greeting_name() const override { return std::string(kGreetingName); }
  bool usable() const override { return open_; }

  const std::vector<Sent>& sent() const { return sent_; }
  bool tls() const { return tls_; }

 private:
  std::string_view script_;
  std::size_t piece_;
  bool by_lines_;
  bool handshake_fails_;
  bool open_ = true;
  bool tls_ = false;
  std::vector<Sent> sent_;
};

bool is_command_line(std::string_view bytes) {
  return bytes.size() >= 2 && bytes.ends_with("\r\n") && bytes.find_first_of("\r\n") == bytes.size() - 2;
}

// The message as it was before DATA stuffed its dots and ended it with a lone ".".
std::optional<std::string> unstuffed(std::string_view block) {
  if (!block.ends_with("\r\n.\r\n")) return std::nullopt;
  block.remove_suffix(3);
  std::string message;
  bool line_start = true;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (line_start && block[i] == '.') {
      if (i + 1 >= block.size() || block[i + 1] != '.') return std::nullopt;  // an unstuffed dot
      ++i;
    }
    message += block[i];
    line_start = block[i] == '\n';
  }
  return message;
}

bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void check(const ScriptedServer& server, const Expected<void>& result, std::string_view script,
           const oxlan::notifications::NotificationConfig& config) {
  using oxlan::notifications::SmtpFailure;
  const std::vector<ScriptedServer::Sent>& sent = server.sent();
  const std::string greeting = "EHLO " + std::string(kGreetingName) + "\r\n";
  const std::string helo = "HELO " + std::string(kGreetingName) + "\r\n";
  bool auth_sent = false;
  bool envelope_sent = false;
  std::optional<std::string> data_block;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::string& bytes = sent[i].bytes;
    const bool is_data = i > 0 && sent[i - 1].bytes == "DATA\r\n";
    if (is_data) {
      data_block = bytes;
    } else if (!is_command_line(bytes)) {
      std::abort();
    }
    if (!sent[i].over_tls && bytes != greeting && bytes != helo && bytes != "STARTTLS\r\n" && bytes != "QUIT\r\n") {
      std::abort();  // the login, the envelope or the message in the clear
    }
    if (bytes.starts_with("AUTH ")) auth_sent = true;
    if (bytes.starts_with("MAIL FROM:")) {
      // With a login configured, the envelope only after it.
      if (!config.smtp_user.empty() || !config.smtp_pass.empty()) {
        if (!auth_sent) std::abort();
      }
      envelope_sent = true;
    }
    if (bytes == "AUTH CRAM-MD5\r\n" && i + 1 < sent.size() && sent[i + 1].bytes != "*\r\n" &&
        sent[i + 1].bytes != "QUIT\r\n") {
      const std::string_view answer = std::string_view(sent[i + 1].bytes).substr(0, sent[i + 1].bytes.size() - 2);
      const std::optional<std::string> decoded = oxlan::common::base64_decode(answer);
      const std::string prefix = config.smtp_user + " ";
      if (!decoded || !decoded->starts_with(prefix) || decoded->size() != prefix.size() + 32 ||
          !is_lower_hex(std::string_view(*decoded).substr(prefix.size()))) {
        std::abort();
      }
    }
  }
  if (result.ok()) {
    if (!server.tls() || !envelope_sent || !data_block) std::abort();
    if (unstuffed(*data_block) != std::string(kMessage) + "\r\n") std::abort();
    if (sent.back().bytes != "QUIT\r\n") std::abort();
    return;
  }
  if (result.error().empty()) std::abort();
  // The reason may quote the server, never the password of its own accord.
  if (result.error().find(kPassword) != std::string::npos && script.find(kPassword) == std::string_view::npos) {
    std::abort();
  }
  const oxlan::common::ErrorCode code = result.error_code();
  if (code.is<SmtpFailure>() && code.as<SmtpFailure>() == SmtpFailure::kLoginRefused && !auth_sent) std::abort();
  if (code.is<SmtpFailure>() && code.as<SmtpFailure>() == SmtpFailure::kGreetingRefused) {
    if (std::any_of(sent.begin(), sent.end(), [](const auto& one) { return one.bytes != "QUIT\r\n"; })) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (oxlan::fuzz::quiet_logs(), true);
  (void)quiet;
  if (size < 2) return 0;
  const std::size_t piece = 1 + (data[0] & 0x3f);
  const bool by_lines = (data[0] & 0x40) != 0;
  const bool handshake_fails = (data[0] & 0x80) != 0;
  oxlan::notifications::NotificationConfig config;
  config.smtp_user = (data[1] & 1) != 0 ? std::string(kUser) : std::string();
  config.smtp_pass = (data[1] & 2) != 0 ? std::string(kPassword) : std::string();
  const oxlan::notifications::MailMessage message{std::string(kUser), "admin@example.test", std::string(kMessage)};
  const std::string_view script = oxlan::fuzz::as_text(data + 2, size - 2);

  ScriptedServer server(script, piece, by_lines, handshake_fails);
  const Expected<void> result = oxlan::notifications::smtp_dialogue(server, config, message, std::chrono::seconds(15));
  check(server, result, script, config);
  return 0;
}
