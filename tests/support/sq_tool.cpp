/*
 * Runs sq on key files in temporary folders and gives back keys and signatures as strings. The
 * runs go through mustRun, which turns a non-zero exit status into an exception, so later steps
 * can rely on earlier output.
 */
#include "support/sq_tool.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "support/command.h"
#include "support/temp_dir.h"

namespace mervanto::test {

namespace {

// argv needs at least two entries, since the error names the program and its subcommand.
std::string mustRun(const std::vector<std::string>& argv, std::string_view input = {}) {
  CommandResult r = runCommand(argv, input);
  if (r.status != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + r.err);
  return r.out;
}

}  // namespace

GeneratedKey sqGenerate(const std::string& userId, const std::string& suite) {
  TempDir dir;
  std::string keyFile = (dir / "key.pgp").string();
  mustRun({"sq", "key", "generate", "--userid", userId, "--cipher-suite", suite, "--export", keyFile});
  GeneratedKey key;
  key.secretKey = readFile(keyFile);
  key.publicKey = mustRun({"sq", "key", "extract-cert", keyFile});
  std::string inspected = mustRun({"sq", "inspect", keyFile});
  const std::string label = "Fingerprint: ";
  size_t at = inspected.find(label);
  if (at == std::string::npos) throw std::runtime_error("sq inspect printed no fingerprint");
  // The value starts after the 13-character label and runs to the line's end; without a newline
  // the count is huge and substr stops at the end of the text.
  key.fingerprint = inspected.substr(at + label.size(), inspected.find('\n', at) - at - label.size());
  return key;
}

const GeneratedKey& cachedSqKey(const std::string& suite) {
  static std::mutex mu;
  static std::map<std::string, GeneratedKey> keys;
  // Held during generation too, so threads asking for one suite share a single key. Map nodes do
  // not move, so returned references stay valid as suites are added.
  std::lock_guard lock(mu);
  auto it = keys.find(suite);
  if (it == keys.end())
    it = keys.emplace(suite, sqGenerate("Cached <sq-" + suite + "@example.org>", suite)).first;
  return it->second;
}

std::string sqDetachSign(const GeneratedKey& key, std::string_view data,
                         const std::vector<std::string>& extra) {
  TempDir dir;
  writeFile(dir / "key.pgp", key.secretKey);
  std::vector<std::string> argv = {"sq", "sign", "--detached", "--signer-key",
                                   (dir / "key.pgp").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return mustRun(argv, data);
}

}  // namespace mervanto::test
