#pragma once
// The two system calls a no-replace rename tries in turn on POSIX, as a seam
// for tests: filesystems differ in which of them they support. Each returns
// 0 or the failing errno value.
namespace mervanto {

struct NoReplaceCalls {
  int (*renameNoReplace)(const char* from, const char* to);  // renameat2, RENAME_NOREPLACE
  int (*link)(const char* from, const char* to);
};
NoReplaceCalls& noReplaceCalls();

}  // namespace mervanto
