#include "notifications/smtp.hpp"

#include <cstring>
#include <memory>
#include <string>

#include "notifications/bot_api.hpp"
#include "notifications/curl_library.hpp"

namespace oxlan::notifications {

namespace {

struct Upload {
  std::string_view data;
  std::size_t at = 0;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t room = size * count;
  const std::size_t left = upload->data.size() - upload->at;
  const std::size_t bytes = left < room ? left : room;
  std::memcpy(buffer, upload->data.data() + upload->at, bytes);
  upload->at += bytes;
  return bytes;
}

// A host name or address that can stand in a URL's authority as it is.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

common::Expected<void> SmtpMailSender::send(const NotificationConfig& config, const MailMessage& message) {
  using Result = common::Expected<void>;
  if (!is_host_name(config.smtp_host)) return Result::failure("the SMTP host is not a host name", kSmtpOtherFailure);
  if (config.smtp_port < 1 || config.smtp_port > 65535) {
    return Result::failure("the SMTP port " + std::to_string(config.smtp_port) + " is out of range", kSmtpOtherFailure);
  }
  if (common::Expected<void> loaded = load_curl(); !loaded) return Result::failure(loaded.error(), kSmtpOtherFailure);
  const bool ipv6 = config.smtp_host.find(':') != std::string::npos;
  const std::string url =
      "smtp://" + (ipv6 ? "[" + config.smtp_host + "]" : config.smtp_host) + ":" + std::to_string(config.smtp_port);
  Upload upload{message.data};
  std::string error_buffer(CURL_ERROR_SIZE + 1, '\0');

  std::unique_ptr<CURL, decltype(CurlLibrary::easy_cleanup)> curl(curl_api().easy_init(), curl_api().easy_cleanup);
  if (!curl) return Result::failure("could not set up an SMTP connection", kSmtpOtherFailure);
  const std::string rcpt = "<" + message.recipient + ">";
  std::unique_ptr<curl_slist, decltype(CurlLibrary::slist_free_all)> recipients(
      curl_api().slist_append(nullptr, rcpt.c_str()), curl_api().slist_free_all);
  const std::string from = "<" + message.sender + ">";
  CURL* h = curl.get();
  curl_api().easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_api().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_api().easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_api().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_api().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) curl_api().easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
  curl_api().easy_setopt(h, CURLOPT_USERNAME, config.smtp_user.c_str());
  curl_api().easy_setopt(h, CURLOPT_PASSWORD, config.smtp_pass.c_str());
  curl_api().easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  curl_api().easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  curl_api().easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_api().easy_setopt(h, CURLOPT_READFUNCTION, on_read);
  curl_api().easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_api().easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.data.size()));
  curl_api().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_api().easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_api().easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kSmtpTimeoutSeconds);
  curl_api().easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, kSmtpTimeoutSeconds);
  curl_api().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_api().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kSmtpTimeoutSeconds);
  curl_api().easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());

  const CURLcode code = curl_api().easy_perform(h);
  if (code == CURLE_OK) return {};
  std::string why = error_buffer.c_str();
  if (why.empty()) why = curl_api().easy_strerror(code);
  if (code == CURLE_LOGIN_DENIED) return Result::failure(why, kSmtpLoginRefused);
  // libcurl answers a greeting other than 2xx with this error and this text alone.
  if (code == CURLE_WEIRD_SERVER_REPLY && why.starts_with("Got unexpected smtp-server response")) {
    return Result::failure(why, kSmtpGreetingRefused);
  }
  return Result::failure(why, kSmtpOtherFailure);
}

}  // namespace oxlan::notifications
