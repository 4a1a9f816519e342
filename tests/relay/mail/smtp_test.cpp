// The SMTP mailer against a small mail server on a loopback port that speaks
// just enough of the protocol to take one message and keeps the dialogue.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "relay/mail/mailer.h"
#include "support/loopback.h"

namespace mervanto::relay {
namespace {

// Serves a single connection on its own thread. That thread fills commands_ and message_ without a
// lock, so the accessors join it before they hand out either.
class FakeSmtp {
 public:
  // rcptReply is what the server answers to RCPT TO.
  explicit FakeSmtp(std::string rcptReply = "250 OK") : rcptReply_(std::move(rcptReply)) {
    test::LoopbackListener l = test::listenOnLoopback();
    listener_ = l.fd;
    port_ = l.port;
    // Started last, because serve() uses listener_ at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSmtp() {
    // Wakes a thread still blocked in accept() because no client ever came; accept() then fails,
    // serve() returns and the join below can finish. Closing the descriptor alone need not wake
    // it.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  // The commands received (without the message text), once the session ended.
  const std::vector<std::string>& commands() {
    // Blocks until the client quits or hangs up, so call it only after a send has been tried.
    // Later calls find the thread joined and return at once.
    if (thread_.joinable()) thread_.join();
    return commands_;
  }
  const std::string& message() {
    // Called only for its join, after which message_ no longer changes.
    commands();
    return message_;
  }

 private:
  void serve() {
    conn_ = accept(listener_, nullptr, nullptr);
    if (conn_ < 0) return;
    say("220 fake ESMTP");
    for (std::string line; readLine(line);) {
      commands_.push_back(line);
      if (line.starts_with("EHLO")) {
        // A dash after the code says that more lines follow, a space marks the last. The AUTH line
        // is what tells the client that it may log in.
        say("250-fake\r\n250-AUTH PLAIN\r\n250 8BITMIME");
      } else if (line == "AUTH PLAIN") {
        // A client may send the login on a line of its own after this prompt or together with the
        // command. Here the extra line is recorded too, so a test can look for either form.
        say("334 ");
        if (!readLine(line)) break;
        commands_.push_back(line);
        say("235 accepted");
      } else if (line.starts_with("AUTH PLAIN ")) {
        say("235 accepted");
      } else if (line.starts_with("RCPT TO:")) {
        say(rcptReply_);
      } else if (line == "DATA") {
        say("354 go on");
        // A real server takes away the dot that the sender doubled.
        while (readLine(line) && line != ".") {
          // "..hidden" on the wire is stored as ".hidden". readLine() took off the line end, so it
          // is put back.
          message_ += (line.starts_with("..") ? line.substr(1) : line) + "\r\n";
        }
        say("250 queued");
      } else if (line == "QUIT") {
        say("221 bye");
        break;
      } else {
        say("250 OK");
      }
    }
    close(conn_);
  }

  // Returns one line without its CRLF. What was read beyond it stays in pending_ for the next
  // call, so several commands in one read, or one command split over two, both work. False means
  // the connection ended or failed before a full line arrived.
  bool readLine(std::string& line) {
    size_t end;
    while ((end = pending_.find("\r\n")) == std::string::npos) {
      char buf[4096];
      ssize_t n = read(conn_, buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
    }
    line = pending_.substr(0, end);
    // Drops the CRLF as well: for "QUIT\r\n" end is 4 and six bytes go.
    pending_.erase(0, end + 2);
    return true;
  }

  void say(const std::string& reply) {
    std::string out = reply + "\r\n";
    (void)!write(conn_, out.data(), out.size());
  }

  std::string rcptReply_;
  int listener_ = -1, conn_ = -1, port_ = 0;
  std::string pending_, message_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

// The second line of the text begins with a dot, which the sender has to double so that it is not
// mistaken for the end of the message.
const Mail kMail{"bob@example.org", "Your Mervanto code", "Your code is ABCD-EFGH.\n.hidden\n"};

TEST(SmtpMailer, SendsOneMessageWithTheEnvelopeAndTheLogin) {
  FakeSmtp server;
  auto mailer = newSmtpMailer("smtp://relay-mailer@127.0.0.1:" + std::to_string(server.port()),
                              "Mervanto <relay@example.com>", "s3cret");
  auto sent = mailer->send(kMail);
  ASSERT_TRUE(sent) << sent.error().message();

  // Waits for the session to end, so the list is complete before the checks.
  std::vector<std::string> commands = server.commands();
  auto has = [&](const std::string& want) {
    return std::find(commands.begin(), commands.end(), want) != commands.end();
  };
  // PLAIN carries "\0user\0password" in base64.
  EXPECT_TRUE(has("AUTH PLAIN AHJlbGF5LW1haWxlcgBzM2NyZXQ=") || has("AHJlbGF5LW1haWxlcgBzM2NyZXQ="))
      << ::testing::PrintToString(commands);
  EXPECT_TRUE(has("MAIL FROM:<relay@example.com>")) << ::testing::PrintToString(commands);
  EXPECT_TRUE(has("RCPT TO:<bob@example.org>")) << ::testing::PrintToString(commands);

  const std::string& message = server.message();
  EXPECT_NE(message.find("From: Mervanto <relay@example.com>\r\n"), std::string::npos) << message;
  EXPECT_NE(message.find("To: bob@example.org\r\n"), std::string::npos) << message;
  EXPECT_NE(message.find("Subject: Your Mervanto code\r\n"), std::string::npos) << message;
  EXPECT_NE(message.find("@example.com>\r\n"), std::string::npos) << message;  // Message-ID
  // The sender's address already comes with brackets. A closing one carried over into a value that
  // gets its own would show up as ">>".
  EXPECT_EQ(message.find(">>"), std::string::npos) << message;
  // A line that begins with a dot arrives as it was written, once.
  EXPECT_NE(message.find("\r\n\r\nYour code is ABCD-EFGH.\r\n.hidden\r\n"), std::string::npos)
      << message;
}

TEST(SmtpMailer, RefusalsAndUnreachableServersAreErrors) {
  {
    // The greeting and the sender are accepted and only the recipient is refused, so the error has
    // to come from the reply to RCPT TO.
    FakeSmtp server("550 no such user");
    auto mailer = newSmtpMailer("smtp://127.0.0.1:" + std::to_string(server.port()),
                                "relay@example.com", "");
    auto sent = mailer->send(kMail);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().message().starts_with("could not send mail: "))
        << sent.error().message();
  }
  int port;
  {
    // Lives only long enough to be given a port. Its destructor closes the listener, so the send
    // below finds nobody there.
    FakeSmtp closed;
    port = closed.port();
  }
  auto mailer = newSmtpMailer("smtp://127.0.0.1:" + std::to_string(port), "relay@example.com", "");
  auto sent = mailer->send(kMail);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message().starts_with("could not send mail: "))
      << sent.error().message();
}

}  // namespace
}  // namespace mervanto::relay
