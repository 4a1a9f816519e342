/*
 * Builds the text of an outgoing mail, which both mailers pass on unchanged. composeMessage writes
 * the headers, then copies the body line by line with uniform line ends; the sender's domain for
 * the Message-ID comes from mailAddress and domainOf.
 */
#include <time.h>

#include "relay/mail/mailer.h"
#include "relay/secrets.h"

namespace mervanto::relay {
namespace {

std::string rfc5322Date() {
  time_t now = time(nullptr);
  struct tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  // The fixed +0000 is right because gmtime_r gives UTC.
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

std::string domainOf(const std::string& address) {
  auto at = address.rfind('@');
  return at == std::string::npos ? "localhost" : address.substr(at + 1);
}

}  // namespace

std::string mailAddress(const std::string& from) {
  auto lt = from.find('<');
  auto gt = from.rfind('>');
  // For "A <a@b>" lt is 2 and gt is 6, so three characters from index 3 are taken. Requiring gt >
  // lt keeps that length from wrapping below zero.
  if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
    return from.substr(lt + 1, gt - lt - 1);
  }
  return from;
}

std::string composeMessage(const std::string& from, const Mail& mail) {
  std::string out;
  out += "From: " + from + "\r\n";
  out += "To: " + mail.to + "\r\n";
  out += "Subject: " + mail.subject + "\r\n";
  out += "Date: " + rfc5322Date() + "\r\n";
  out += "Message-ID: <" + randomHex(16) + "@" + domainOf(mailAddress(from)) + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: 8bit\r\n";
  out += "\r\n";
  size_t start = 0;
  while (start < mail.body.size()) {
    size_t end = mail.body.find('\n', start);
    if (end == std::string::npos) end = mail.body.size();
    std::string line = mail.body.substr(start, end - start);
    // A body that already has CRLF would otherwise get a second carriage return.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out += line + "\r\n";
    // "a\n\nb" gives three lines, the middle one empty; a final line break adds no extra line.
    start = end + 1;
  }
  return out;
}

}  // namespace mervanto::relay
