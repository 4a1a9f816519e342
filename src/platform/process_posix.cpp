// Child processes on POSIX systems.
//
// One thread drives the whole run with poll(): it feeds standard input from
// the source as the child reads it, hands standard output to the sink and
// collects standard error, all at once, so that a child blocked on a full pipe
// never deadlocks against us. The run ends when both output pipes are closed;
// if the child has ended but something it started (an agent it launched, for
// one) still holds a pipe open, the run ends after draining what the child
// wrote, instead of waiting for the grandchild.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/wipe.h"
#include "platform/interrupt.h"
#include "platform/process.h"

extern char** environ;

namespace mervanto {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
// How long poll() waits before looking whether the child has ended while a
// pipe stays open.
constexpr int kExitCheckMs = 100;

std::string errnoText(int e) {
  std::string s = ::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor above the three standard ones, so that wiring the child's
// standard streams can never overwrite one pipe end with another (this process
// may have been started with a standard stream closed).
Result<Fd> aboveStandard(int fd) {
  if (fd > 2) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  ::close(fd);
  if (moved < 0) return fail("could not create a pipe: {}", errnoText(e));
  return Fd(moved);
}

struct Pipe {
  Fd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("could not create a pipe: {}", errnoText(errno));
  auto r = aboveStandard(fds[0]);
  auto w = aboveStandard(fds[1]);
  if (!r) return fail(r.error());
  if (!w) return fail(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

// This process's environment with the spec's variables set on top: the
// strings stay alive in `storage` for as long as the pointers are used.
std::vector<char*> childEnvironment(const ProcessSpec& spec, std::vector<std::string>& storage) {
  std::vector<char*> envp;
  if (spec.env.empty()) {
    for (char** e = environ; *e; ++e) envp.push_back(*e);
  } else {
    for (const auto& [name, value] : spec.env) storage.push_back(name + "=" + value);
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& [name, value] : spec.env)
        replaced |= entry.size() > name.size() && entry.starts_with(name) &&
                    entry[name.size()] == '=';
      if (!replaced) envp.push_back(*e);
    }
    for (std::string& s : storage) envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  return envp;
}

// A large pipe lets a child that writes in small pieces (gpg writes 4 KiB at
// a time) run ahead while we are busy, and lets us take its output in large
// reads. Only Linux can set it; the default elsewhere works, only slower.
void enlargePipe([[maybe_unused]] const Pipe& p) {
#ifdef F_SETPIPE_SZ
  ::fcntl(p.read.get(), F_SETPIPE_SZ, 1 << 20);
#endif
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The started child. Unless it has been reaped, the destructor kills it and
// waits for it, so no way out of runProcess leaves it running.
class Child {
 public:
  // SIGTERM, not SIGKILL, when the run is interrupted: gpg then removes
  // what it was writing itself.
  Child(pid_t pid, ProcessStop* caller)
      : pid_(pid), stop_([pid] { ::kill(pid, SIGTERM); }), caller_(caller) {
    if (caller_) caller_->attach([pid] { ::kill(pid, SIGKILL); });
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  // True once the child has ended (and has been reaped).
  bool ended() {
    if (reaped_) return true;
    pid_t r;
    do r = ::waitpid(pid_, &status_, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped();
    return reaped_;
  }

  void wait() {
    while (!reaped_) {
      pid_t r = ::waitpid(pid_, &status_, 0);
      if (r == pid_ || (r < 0 && errno != EINTR)) reaped();
    }
  }

  void kill() {
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  Result<> outcome() const {
    if (WIFEXITED(status_)) {
      if (WEXITSTATUS(status_) == 0) return {};
      return fail("exit status {}", WEXITSTATUS(status_));
    }
    if (WIFSIGNALED(status_)) {
      std::string name = ::strsignal(WTERMSIG(status_));
      if (!name.empty())
        name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
      return fail("signal: {}", name);
    }
    return fail("the program ended in an unknown way");
  }

 private:
  // Once reaped, the number may be reused by another process.
  void reaped() {
    reaped_ = true;
    stop_.release();
    if (caller_) caller_->detach();
  }

  pid_t pid_;
  int status_ = 0;
  bool reaped_ = false;
  OnInterrupt stop_;
  ProcessStop* caller_;
};

// Keeps SIGPIPE from this thread while it writes to a child's standard input:
// a child that stops reading must give us EPIPE, not end this process. A
// SIGPIPE raised meanwhile is taken off before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_, old_;
  bool wasPending_ = false;
};

bool isProgramFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Copies the streams between the child and the caller until both output pipes
// are closed or the child has ended. Gives the first error of the sink or the
// source, if any.
class StreamPump {
 public:
  StreamPump(Child& child, Fd in, Fd out, Fd err, const ProcessInput* source,
             const ProcessOutput& sink, const ProcessOutput& errSink)
      : child_(child),
        in_(std::move(in)),
        out_(std::move(out)),
        err_(std::move(err)),
        source_(source),
        sink_(sink),
        errSink_(errSink),
        buf_(kChunk) {}
  ~StreamPump() {
    wipeMemory(buf_.data(), buf_.size());
    wipeMemory(pending_.data(), pending_.size());
  }

  Result<> run() {
    for (int fd : {in_.get(), out_.get(), err_.get()}) {
      if (fd >= 0) setNonBlocking(fd);
    }
    while (out_.open() || err_.open()) {
      pollfd fds[3];
      Fd* owners[3];
      nfds_t n = 0;
      auto add = [&](Fd& fd, short events) {
        if (!fd.open()) return;
        owners[n] = &fd;
        fds[n++] = pollfd{fd.get(), events, 0};
      };
      add(out_, POLLIN);
      add(err_, POLLIN);
      add(in_, POLLOUT);
      int r = ::poll(fds, n, kExitCheckMs);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail("could not wait for the program's output: {}", errnoText(errno));
      }
      if (r == 0) {
        if (child_.ended()) return drainAfterExit();
        continue;
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        auto step = owners[i] == &in_ ? feed() : readFrom(*owners[i]);
        if (!step) return step;
      }
    }
    // Both outputs are closed; a child still reading its input gets its end.
    in_.close();
    return {};
  }

 private:
  // Reads what is there now; closes the pipe at its end.
  Result<> readFrom(Fd& fd) {
    ssize_t got;
    do got = ::read(fd.get(), buf_.data(), buf_.size());
    while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    if (got <= 0) {
      fd.close();
      return {};
    }
    std::string_view piece(buf_.data(), static_cast<std::size_t>(got));
    if (&fd == &err_) return errSink_(piece);
    return sink_(piece);
  }

  // The child has ended but a pipe is still held open by something it
  // started: take what the child left in the pipes, then stop.
  Result<> drainAfterExit() {
    for (Fd* fd : {&out_, &err_}) {
      while (fd->open()) {
        ssize_t got;
        do got = ::read(fd->get(), buf_.data(), buf_.size());
        while (got < 0 && errno == EINTR);
        if (got <= 0) break;
        std::string_view piece(buf_.data(), static_cast<std::size_t>(got));
        if (auto ok = fd == &err_ ? errSink_(piece) : sink_(piece); !ok) return ok;
      }
      fd->close();
    }
    in_.close();
    return {};
  }

  // Writes the next piece of the source to the child's standard input.
  Result<> feed() {
    if (pendingOff_ == pending_.size()) {
      auto got = (*source_)(std::span<char>(buf_.data(), buf_.size()));
      if (!got) return fail(got.error());
      if (*got == 0) {
        in_.close();
        return {};
      }
      pending_.assign(buf_.data(), *got);
      pendingOff_ = 0;
    }
    ssize_t put;
    do put = ::write(in_.get(), pending_.data() + pendingOff_, pending_.size() - pendingOff_);
    while (put < 0 && errno == EINTR);
    if (put < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      // The child stopped reading (EPIPE) or the pipe broke: what it has not
      // read it does not want; its exit status tells whether it failed.
      in_.close();
      return {};
    }
    pendingOff_ += static_cast<std::size_t>(put);
    return {};
  }

  Child& child_;
  Fd in_, out_, err_;
  const ProcessInput* source_;
  const ProcessOutput& sink_;
  const ProcessOutput& errSink_;
  std::vector<char> buf_;
  std::string pending_;
  std::size_t pendingOff_ = 0;
};

}  // namespace

Result<std::string> findProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (isProgramFile(program)) return program;
    return Unexpected(Error(program + ": no program file there", ErrorKind::notFound));
  }
  if (!program.empty()) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
      std::size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty() || dir.front() != '/') continue;
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += program;
      if (isProgramFile(candidate)) return candidate;
    }
  }
  return Unexpected(Error(program + ": not found on PATH", ErrorKind::notFound));
}

Result<> runProcess(const ProcessSpec& spec, const ProcessInput* in, const ProcessOutput& out,
                    const ProcessOutput& err) {
  auto path = findProgram(spec.program);
  if (!path) return fail(path.error());

  std::optional<Pipe> inPipe;
  if (in) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    inPipe = std::move(*p);
    enlargePipe(*inPipe);
  }
  auto outPipe = makePipe();
  if (!outPipe) return fail(outPipe.error());
  enlargePipe(*outPipe);
  auto errPipe = makePipe();
  if (!errPipe) return fail(errPipe.error());

  SpawnSetup setup;
  if (inPipe) {
    posix_spawn_file_actions_adddup2(&setup.actions, inPipe->read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, outPipe->write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, errPipe->write.get(), 2);
  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever this thread has set up.
  sigset_t none, pipeOnly;
  sigemptyset(&none);
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &pipeOnly);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envStorage;
  std::vector<char*> envp = childEnvironment(spec, envStorage);

  // An interrupt waits until the child is known, so that it is stopped too.
  auto hold = holdInterrupts();
  pid_t pid;
  int rc =
      ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return fail("could not start {}: {}", *path, errnoText(rc));
  Child child(pid, spec.stop);
  hold.unlock();

  // Only the child keeps these ends: EOF on the output pipes then means the
  // child (and whatever it handed them to) is done.
  outPipe->write.close();
  errPipe->write.close();
  if (inPipe) inPipe->read.close();

  std::optional<SigpipeBlock> noSigpipe;
  if (inPipe) noSigpipe.emplace();
  StreamPump pump(child, inPipe ? std::move(inPipe->write) : Fd(), std::move(outPipe->read),
                  std::move(errPipe->read), in, out, err);
  if (auto copied = pump.run(); !copied) {
    child.kill();
    return copied;
  }
  child.wait();
  return child.outcome();
}

}  // namespace mervanto
