#pragma once
// Keeping secrets out of core dumps: while a NoCoreDumps lives, a crash of
// this process writes no dump of its memory (which holds a session key
// then). Guards may overlap, from several threads; the setting the process
// had comes back when the last one goes.
namespace mervanto {

class NoCoreDumps {
 public:
  NoCoreDumps();
  ~NoCoreDumps();
  NoCoreDumps(const NoCoreDumps&) = delete;
  NoCoreDumps& operator=(const NoCoreDumps&) = delete;
};

// Whether a crash now would write a core dump, as far as this process decides.
bool coreDumpsAllowed();

}  // namespace mervanto
