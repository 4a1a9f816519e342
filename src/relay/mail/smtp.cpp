/*
 * Sends a message through an SMTP server as one libcurl transfer. SmtpMailer::send composes the
 * full text, sets envelope, TLS and time limits on a fresh handle, and blocks in curl_easy_perform
 * while libcurl pulls the text through readBody. The handle is given up after the call, so what
 * stays between messages is the URL, sender and password.
 */
#include <curl/curl.h>

#include <cstring>

#include "core/ip.h"
#include "core/text.h"
#include "core/url.h"
#include "relay/mail/mailer.h"

namespace mervanto::relay {
namespace {

struct Upload {
  const std::string* text;
  size_t offset = 0;
};

// libcurl calls this until it returns 0, which ends the message. With 10 bytes of text and room
// for 4, the calls return 4, 4, 2 and 0.
size_t readBody(char* buf, size_t size, size_t count, void* userp) {
  auto* up = static_cast<Upload*>(userp);
  size_t room = size * count;
  size_t left = up->text->size() - up->offset;
  size_t n = std::min(room, left);
  std::memcpy(buf, up->text->data() + up->offset, n);
  up->offset += n;
  return n;
}

std::string smtpHost(const std::string& url) {
  auto u = parseURL(url);
  return u ? asciiLower(u->hostname()) : std::string();
}

class SmtpMailer : public Mailer {
 public:
  SmtpMailer(std::string url, std::string from, std::string password)
      : url_(std::move(url)), from_(std::move(from)), password_(std::move(password)) {}

  Result<> send(const Mail& mail) override {
    CURL* curl = curl_easy_init();
    if (!curl) return fail("could not send mail: out of memory");
    std::string text = composeMessage(from_, mail);
    // libcurl keeps just the address of up, so up and text must live until curl_easy_perform
    // returns.
    Upload up{&text};
    curl_slist* rcpt = curl_slist_append(nullptr, ("<" + mail.to + ">").c_str());
    std::string envelopeFrom = "<" + mailAddress(from_) + ">";
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    if (!password_.empty()) curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
    // The code is a secret: it travels only over TLS, except to a mail
    // server on this machine.
    curl_easy_setopt(curl, CURLOPT_USE_SSL,
                     isLoopbackHost(smtpHost(url_)) ? static_cast<long>(CURLUSESSL_TRY)
                                          : static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, envelopeFrom.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &up);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with many
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_perform(curl);
    // libcurl does not copy the recipient list, so it is freed only after the transfer.
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return fail("could not send mail: {}", curl_easy_strerror(rc));
    return {};
  }

 private:
  std::string url_, from_, password_;
};

}  // namespace

std::unique_ptr<Mailer> newSmtpMailer(std::string url, std::string from, std::string password) {
  return std::make_unique<SmtpMailer>(std::move(url), std::move(from), std::move(password));
}

}  // namespace mervanto::relay
