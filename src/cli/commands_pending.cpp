// Commands whose work has not landed yet. Each answers with an error saying
// so; whoever builds a command deletes its line here and defines it in the
// command's own file.
#include "cli/app.h"

namespace mervanto {
namespace {

Unexpected notBuilt(std::string_view command) { return fail("`{}` is not built yet", command); }

}  // namespace

Result<> App::rotateKey(const Args&) { return notBuilt("key rotate"); }
Result<> App::refreshKey(const Args&) { return notBuilt("key refresh"); }

}  // namespace mervanto
