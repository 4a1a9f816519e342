#include "cli/completion.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "cli/help.h"

namespace mervanto {
namespace {

// What every script needs: the top-level words, and per command its options
// split into switches and options that take a value.
struct Shape {
  std::vector<std::string> topWords;  // "install", ..., "key", ..., "help"
  std::vector<CommandDoc> commands;
  std::vector<FlagInfo> globals;
};

Shape shape() {
  Shape s{{}, commandCatalog(), globalFlags()};
  for (const CommandDoc& c : s.commands) {
    std::string top = c.words.substr(0, c.words.find(' '));
    if (std::find(s.topWords.begin(), s.topWords.end(), top) == s.topWords.end()) {
      s.topWords.push_back(top);
    }
  }
  s.topWords.push_back("help");
  return s;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

std::string flagWords(const std::vector<FlagInfo>& flags, bool withValue) {
  std::vector<std::string> words;
  for (const FlagInfo& f : flags) {
    if (f.takesValue == withValue) words.push_back("--" + f.name);
  }
  return joined(words);
}

std::string allFlagWords(const std::vector<FlagInfo>& flags) {
  std::vector<std::string> words;
  for (const FlagInfo& f : flags) words.push_back("--" + f.name);
  words.push_back("--help");
  return joined(words);
}

// Options whose value is a folder complete to folders; every other value to files.
bool takesFolder(const FlagInfo& f) { return f.name == "out" || f.name == "dir"; }

// The sub-commands of "key".
std::vector<std::string> keyWords(const Shape& s) {
  std::vector<std::string> words;
  for (const CommandDoc& c : s.commands) {
    if (c.words.starts_with("key ")) words.push_back(c.words.substr(4));
  }
  return words;
}

std::string bash(const Shape& s) {
  std::string cases;
  for (const CommandDoc& c : s.commands) {
    cases += fmt::format("    \"{}\") flags=\"{}\"; valued=\"{}\" ;;\n", c.words,
                         allFlagWords(c.flags), flagWords(c.flags, true));
  }
  return fmt::format(R"(# bash completion for mervanto. Generated from the program's own command
# table; do not edit.
_mervanto() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}}
  local cmd="" sub="" i flags="" valued=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${{COMP_WORDS[i]}} in
      --server|-server) ((i++)) ;;
      -*) ;;
      *) if [[ -z $cmd ]]; then cmd=${{COMP_WORDS[i]}}
         elif [[ $cmd == key && -z $sub ]]; then sub=${{COMP_WORDS[i]}}; fi ;;
    esac
  done
  if [[ -z $cmd ]]; then
    case $prev in --server|-server) return ;; esac
    if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W "{globals}" -- "$cur"))
    else COMPREPLY=($(compgen -W "{top}" -- "$cur")); fi
    return
  fi
  if [[ $cmd == help ]]; then COMPREPLY=($(compgen -W "{top}" -- "$cur")); return; fi
  if [[ $cmd == key ]]; then
    if [[ -z $sub ]]; then COMPREPLY=($(compgen -W "{keys}" -- "$cur")); return; fi
    cmd="key $sub"
  fi
  case $cmd in
{cases}    *) return ;;
  esac
  if [[ " $valued " == *" $prev "* ]]; then
    case $prev in
      --out|--dir) COMPREPLY=($(compgen -d -- "$cur")) ;;
      *) COMPREPLY=($(compgen -f -- "$cur")) ;;
    esac
    return
  fi
  if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W "$flags" -- "$cur")); return; fi
  COMPREPLY=($(compgen -f -- "$cur"))
}}
complete -o filenames -F _mervanto mervanto
)",
                     fmt::arg("globals", allFlagWords(s.globals)),
                     fmt::arg("top", joined(s.topWords)), fmt::arg("keys", joined(keyWords(s))),
                     fmt::arg("cases", cases));
}

std::string zsh(const Shape& s) {
  std::string cases;
  for (const CommandDoc& c : s.commands) {
    cases += fmt::format("    \"{}\") flags=({}); valued=({}) ;;\n", c.words, allFlagWords(c.flags),
                         flagWords(c.flags, true));
  }
  return fmt::format(R"(#compdef mervanto
# zsh completion for mervanto. Generated from the program's own command
# table; do not edit.
_mervanto() {{
  local cmd="" sub="" i prev=${{words[CURRENT-1]}}
  local -a flags valued
  for ((i = 2; i < CURRENT; i++)); do
    case ${{words[i]}} in
      --server|-server) ((i++)) ;;
      -*) ;;
      *) if [[ -z $cmd ]]; then cmd=${{words[i]}}
         elif [[ $cmd == key && -z $sub ]]; then sub=${{words[i]}}; fi ;;
    esac
  done
  if [[ -z $cmd ]]; then
    [[ $prev == (--server|-server) ]] && return
    if [[ $PREFIX == -* ]]; then compadd -- {globals}; else compadd -- {top}; fi
    return
  fi
  if [[ $cmd == help ]]; then compadd -- {top}; return; fi
  if [[ $cmd == key ]]; then
    if [[ -z $sub ]]; then compadd -- {keys}; return; fi
    cmd="key $sub"
  fi
  case $cmd in
{cases}    *) return ;;
  esac
  if (( ${{valued[(Ie)$prev]}} )); then
    case $prev in
      --out|--dir) _directories ;;
      *) _files ;;
    esac
    return
  fi
  if [[ $PREFIX == -* ]]; then compadd -- $flags; else _files; fi
}}
_mervanto "$@"
)",
                     fmt::arg("globals", allFlagWords(s.globals)),
                     fmt::arg("top", joined(s.topWords)), fmt::arg("keys", joined(keyWords(s))),
                     fmt::arg("cases", cases));
}

// A fish single-quoted string.
std::string fishQuote(std::string_view text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') q += '\\';
    q += c;
  }
  return q + "'";
}

// An option's help text without its "(default ...)", which may name a folder
// of the machine the completions were written on.
std::string withoutDefault(const std::string& usage) {
  return usage.substr(0, usage.find(" (default "));
}

std::string fishFlags(const std::string& condition, const std::vector<FlagInfo>& flags) {
  std::string text;
  for (const FlagInfo& f : flags) {
    std::string value = !f.takesValue ? "" : takesFolder(f) ? " -x -a '(__fish_complete_directories)'" : " -r";
    text += fmt::format("complete -c mervanto -n {} -l {}{} -d {}\n", fishQuote(condition), f.name,
                        value, fishQuote(withoutDefault(f.usage)));
  }
  return text;
}

std::string fish(const Shape& s) {
  std::string text =
      "# fish completion for mervanto. Generated from the program's own command\n"
      "# table; do not edit.\n"
      "complete -c mervanto -f\n";
  text += fishFlags("__fish_use_subcommand", s.globals);
  std::string keys = joined(keyWords(s));
  text += "complete -c mervanto -n __fish_use_subcommand -a key -d 'Rotate or refresh your key'\n";
  for (const CommandDoc& c : s.commands) {
    std::string description = c.usage.empty() ? "" : c.usage.front().description;
    std::string condition;
    if (c.words.starts_with("key ")) {
      std::string sub = c.words.substr(4);
      text += fmt::format(
          "complete -c mervanto -n {} -a {} -d {}\n",
          fishQuote("__fish_seen_subcommand_from key; and not __fish_seen_subcommand_from " + keys),
          sub, fishQuote(description));
      condition = "__fish_seen_subcommand_from key; and __fish_seen_subcommand_from " + sub;
    } else {
      text += fmt::format("complete -c mervanto -n __fish_use_subcommand -a {} -d {}\n", c.words,
                          fishQuote(description));
      condition = "__fish_seen_subcommand_from " + c.words;
    }
    text += fishFlags(condition, c.flags);
    // Positional arguments that are files.
    if (c.words == "send") text += "complete -c mervanto -n '__fish_seen_subcommand_from send' -F\n";
  }
  text += fmt::format("complete -c mervanto -n __fish_use_subcommand -a help -d {}\n",
                      fishQuote("Show a command's help"));
  text += fmt::format("complete -c mervanto -n '__fish_seen_subcommand_from help' -a {}\n",
                      fishQuote(joined(s.topWords)));
  return text;
}

}  // namespace

std::optional<std::string> completionScript(std::string_view shell) {
  if (shell == "bash") return bash(shape());
  if (shell == "zsh") return zsh(shape());
  if (shell == "fish") return fish(shape());
  return std::nullopt;
}

}  // namespace mervanto
