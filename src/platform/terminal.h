#pragma once
// Whether a person can be asked: standard input attached to an interactive
// console. Standard error is not examined.

namespace mervanto {

bool isTerminal();

// Whether standard error is an interactive console (for progress lines).
bool stderrIsTerminal();

}  // namespace mervanto
