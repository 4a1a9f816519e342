#pragma once
// Shell completions for bash, zsh and fish, written from the command
// catalog (the usage text's commands and the options their own parsers
// declare), so that they cannot drift from what the program accepts.
#include <optional>
#include <string>
#include <string_view>

namespace mervanto {

// The completion script for "bash", "zsh" or "fish"; nullopt for another shell.
std::optional<std::string> completionScript(std::string_view shell);

}  // namespace mervanto
