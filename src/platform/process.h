#pragma once
// Running another program and waiting for it. The argument vector goes to the
// operating system as it is (never through a shell); standard input comes from
// a byte source or the null device, never the console; standard output is
// handed to a sink piece by piece while the program runs; standard error is
// kept in memory. The call returns only after the child has ended: on every
// way out, an error in a sink or source included, a child still running is
// killed and reaped.
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace mervanto {

// Fills the buffer with up to its size in bytes and gives the count; 0 means
// the input has ended.
using ProcessInput = std::function<Result<std::size_t>(std::span<char>)>;
// Takes the next piece of the program's output. An error stops the program.
using ProcessOutput = std::function<Result<>(std::string_view)>;

// Input from bytes in memory, which must outlive it.
ProcessInput inputFrom(std::string_view bytes);
// Output appended to a string, which must outlive it.
ProcessOutput outputTo(std::string& out);

// Lets another thread end a run early: stop() kills the program of the run
// it was given to (ProcessSpec::stop) at once, or as soon as it starts when
// it has not yet; the run then fails as for any killed program. Used by one
// run at a time.
class ProcessStop {
 public:
  void stop();
  bool stopped();

  // For the platform's runner: how to kill the child that now runs, and
  // that it has ended (it must not be killed afterwards).
  void attach(std::function<void()> kill);
  void detach();

 private:
  std::mutex mu_;
  std::function<void()> kill_;
  bool stopped_ = false;
};

// A program and its arguments, not yet started.
struct ProcessSpec {
  std::string program;            // a path, or a bare name looked up on PATH
  std::vector<std::string> args;  // the arguments after the program's name
  // Variables set for the child on top of this process's environment, which
  // it otherwise inherits unchanged.
  std::vector<std::pair<std::string, std::string>> env = {};
  // Another thread's way to end the run; may be null.
  ProcessStop* stop = nullptr;
};

// Where a bare name is found: the first folder of PATH holding a program file
// of that name. Folders given relative to the current one (an empty entry, ".")
// are skipped, so a program in the current folder is never picked by accident.
// A name with a folder in it is taken as a path and only checked. A program
// that is not there gives an error of kind ErrorKind::notFound.
Result<std::string> findProgram(const std::string& program);

// Starts the program and waits for it. `in` is read only while the program
// reads its standard input; without it the program reads the null device.
// `err` receives everything the program wrote to standard error, also when the
// run fails. The error tells what went wrong: the program was not found (kind
// notFound), could not be started, ended with "exit status N" or by a signal
// ("signal: killed"), or the sink or source failed (its own error: the child is
// then killed).
Result<> runProcess(const ProcessSpec& spec, const ProcessInput* in, const ProcessOutput& out,
                    std::string& err);

// The same, with standard error handed to errOut piece by piece as it comes
// (possibly on another thread than out, never at once with another errOut
// call). The run's own buffers are zeroed before they are freed, so what the
// program printed is left only where the two sinks put it: a caller whose
// program prints a secret can keep it in memory it wipes.
Result<> runProcess(const ProcessSpec& spec, const ProcessInput* in, const ProcessOutput& out,
                    const ProcessOutput& errOut);

}  // namespace mervanto
