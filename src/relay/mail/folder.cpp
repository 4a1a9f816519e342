/*
 * Delivers a message by storing it as one file in a folder. send composes the whole text first,
 * writes it to a hidden temporary file and then renames that to its final .eml name. A failed
 * open, write or rename comes back as an error carrying the system's reason.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "relay/fd.h"
#include "relay/mail/mailer.h"
#include "relay/secrets.h"

namespace mervanto::relay {
namespace {

class DirMailer : public Mailer {
 public:
  DirMailer(std::filesystem::path dir, std::string from)
      : dir_(std::move(dir)), from_(std::move(from)) {}

  Result<> send(const Mail& mail) override {
    std::string text = composeMessage(from_, mail);
    // Named by time first so a listing sorts oldest to newest; written under
    // a dot name and renamed, so a reader never sees half a message.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Padding to 20 digits makes text order equal number order; the random part keeps two mails of
    // the same nanosecond apart.
    std::string name = fmt::format("{:020}-{}.eml", static_cast<long long>(ns), randomHex(6));
    auto temp = dir_ / ("." + name + ".tmp");
    // O_EXCL makes a name clash an error instead of overwriting a file, and 0600 keeps the mail
    // readable by its owner alone.
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail("could not write mail to {}: {}", dir_.string(), strerror(errno));
    size_t off = 0;
    // write may take fewer bytes than asked, so the next round goes on from off.
    while (off < text.size()) {
      ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The error text is built before unlink, which may change errno.
        Error e = errorf("could not write mail to {}: {}", dir_.string(), strerror(errno));
        ::unlink(temp.c_str());
        return fail(e);
      }
      off += static_cast<size_t>(n);
    }
    fd = Fd();
    if (::rename(temp.c_str(), (dir_ / name).c_str()) != 0) {
      Error e = errorf("could not write mail to {}: {}", dir_.string(), strerror(errno));
      ::unlink(temp.c_str());
      return fail(e);
    }
    return {};
  }

 private:
  std::filesystem::path dir_;
  std::string from_;
};

}  // namespace

std::unique_ptr<Mailer> newDirMailer(std::filesystem::path dir, std::string from) {
  return std::make_unique<DirMailer>(std::move(dir), std::move(from));
}

}  // namespace mervanto::relay
