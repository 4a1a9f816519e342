#pragma once
// Outgoing mail: the registration code. Either written as one RFC 5322 file
// per message into a folder (for local use and tests) or sent to an SMTP
// server with libcurl.
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"

namespace mervanto::relay {

struct Mail {
  std::string to;  // a checked address: no spaces, no line breaks
  std::string subject;
  std::string body;  // plain text, lines ended by \n
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual Result<> send(const Mail& mail) = 0;
};

// The whole message: headers, blank line, body, with CRLF line ends. Lines
// that begin with a dot are left as they are: libcurl doubles the dot on the
// SMTP wire itself, and a mail file holds the message as the reader sees it.
std::string composeMessage(const std::string& from, const Mail& mail);

// The address in a From text: "Name <a@b>" gives "a@b", a bare address itself.
std::string mailAddress(const std::string& from);

std::unique_ptr<Mailer> newDirMailer(std::filesystem::path dir, std::string from);
// url is smtp:// or smtps://, with an optional user name; the password comes
// apart (from the environment) so it never shows in a process listing.
std::unique_ptr<Mailer> newSmtpMailer(std::string url, std::string from, std::string password);

}  // namespace mervanto::relay
