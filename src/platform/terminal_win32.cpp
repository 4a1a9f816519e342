#include <windows.h>

#include "platform/terminal.h"

namespace mervanto {

// Only a console answers a question about its mode; a pipe or file does not.
bool isTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool stderrIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace mervanto
