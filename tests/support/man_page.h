#pragma once
// The man pages under dist/man, as tests compare them with what the
// programs themselves list: an option --name is written \-\-name in roff.
#include <set>
#include <string>
#include <string_view>

namespace mervanto::test {

// The source of dist/man/<file> (the .in form, before the version is put in).
std::string manPageSource(const std::string& file);

// text with every '-' written as roff's "\-".
std::string roffDashes(std::string_view text);

// The options a page lists: each --name that opens an entry (the line after
// a .TP request), without the dashes.
std::set<std::string> manPageEntries(const std::string& page);

// The options a --help text lists: each --name that begins one of its lines
// (after the indent), without the dashes.
std::set<std::string> usageOptions(std::string_view usage);

}  // namespace mervanto::test
