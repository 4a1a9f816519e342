#pragma once
// The commands that run without the application context: they need no
// account, configuration, server or GnuPG.
#include <ostream>

#include "cli/app.h"
#include "core/error.h"

namespace mervanto {

Result<> runInstall(const Args& args, std::ostream& out);
Result<> runUninstall(const Args& args, std::ostream& out);

}  // namespace mervanto
