#pragma once
// `install` and `uninstall`: the program is handed out as one file; install
// copies the running file into a per-user folder and puts that folder on the
// user's PATH, without administrator rights; uninstall takes both away again.
// They run before any account, configuration, server or GnuPG is looked at.
//
// An installed file may be running while it is replaced or removed. A
// replacement therefore moves it aside to "<file>.old" first and only then
// puts the new file in its place (moving the old one back if that fails);
// every start of the program deletes a ".old" file beside itself.
#include <ostream>
#include <string>
#include <vector>

#include "core/error.h"

namespace mervanto {

Result<> runInstall(const std::vector<std::string>& args, std::ostream& out);
Result<> runUninstall(const std::vector<std::string>& args, std::ostream& out);

// Copies source to target through a temporary file beside target, made
// executable, then replaceExecutable: target is replaced whole or not at all.
Result<> copyExecutable(const std::string& source, const std::string& target);

// Puts newFile in target's place, moving a target already there aside to
// target + ".old" and back again when the new file cannot take its place.
Result<> replaceExecutable(const std::string& newFile, const std::string& target);

// Whether the folder is on this process's PATH.
bool onPath(const std::string& folder);

// The per-user folder to install into when no --dir is given; empty when it
// cannot be worked out.
std::string defaultInstallDir();

// The installed file's name, whatever the running file is called.
std::string installedFileName();

// A path as the install messages show it.
std::string displayPath(const std::string& path);

}  // namespace mervanto
