// get: fetch one file sent to this account, prove who sent it, and save it.
// Every check that can refuse the file comes before the download, which uses
// up one of its downloads; the content reaches its final name only after the
// sender's signature over all of it has been checked.
#include <charconv>
#include <future>
#include <thread>

#include "cli/app.h"
#include "cli/file_names.h"
#include "cli/format.h"
#include "cli/run.h"
#include "cli/temp_file_sink.h"
#include "cli/sync_pipe.h"
#include "core/case_fold.h"
#include "core/flags.h"
#include "core/quote.h"
#include "core/text.h"
#include "openpgp/fingerprint.h"
#include "openpgp/signed_message.h"

namespace mervanto {

Result<std::string> App::openFile(const std::string& payload, const openpgp::Key& signer,
                                  const Time& retired, const std::string& outDir) {
  auto partial = TempFile::create(outDir, ".mervanto-*.partial");
  if (!partial) return Unexpected(partial.error());
  if (auto mode = partial->chmod(0600); !mode) return Unexpected(mode.error());

  // gpg decrypts on a second thread into the pipe while this one checks the
  // signature on the same stream and writes the content to the partial file.
  SyncPipe pipe;
  std::promise<Result<>> decrypted;
  std::future<Result<>> decryptResult = decrypted.get_future();
  std::thread decrypting([&] {
    Result<> r = gpg.Decrypt(payload, [&](std::string_view piece) { return pipe.write(piece); });
    pipe.closeWrite(r ? std::nullopt : std::optional<Error>(r.error()));
    decrypted.set_value(std::move(r));
  });
  TempFileSink content(*partial);
  auto name = openpgp::verifySigned(pipe, signer, retired, content);
  // Closing the reading end first means gpg can never stay blocked on a write.
  pipe.closeRead();
  Result<> gpgResult = decryptResult.get();
  decrypting.join();
  // gpg's failure is reported first, unless it failed only because the
  // check had already refused the stream: then the refusal is the news.
  if (!gpgResult && !(!name && pipe.writeRefused())) return Unexpected(gpgResult.error());
  if (!name) return Unexpected(name.error());

  if (auto closed = partial->close(); !closed) return Unexpected(closed.error());
  auto finalPath = uniquePath(joinPath(outDir, safeFilename(*name)));
  if (!finalPath) return Unexpected(finalPath.error());
  if (auto moved = partial->renameTo(*finalPath); !moved) return Unexpected(moved.error());
  return *finalPath;
}

Result<> App::get(const Args& args) {
  FlagSet flags("get");
  std::string& outDir = flags.string("out", ".", "folder to save the file in");
  std::string& fingerprint = flags.string(
      "fingerprint", "",
      "optional: the sender's key fingerprint, as they gave it to you, to verify their key");
  bool& acceptKeyChange = flags.boolean("accept-key-change", false,
                                        "accept a key change signed by the key you have for them");
  bool& allowPreviousKey = flags.boolean(
      "allow-previous-key", false, "open a file signed with a key the sender has since replaced");
  auto positional = parseArgs(flags, args);
  if (!positional) return Unexpected(positional.error());
  if (auto one = requireArgs(*positional, "a link or file ID: mervanto get LINK"); !one) return one;
  auto id = fileIDFromArg(positional->front());
  if (!id) return Unexpected(id.error());
  if (auto out = statFile(outDir); !out || out->type != FileType::directory) {
    return fail("{} is not a folder", outDir);
  }

  if (auto same = requireLinkServer(positional->front()); !same) return same;
  if (auto signedIn = signIn(); !signedIn) return signedIn;
  fileMeta meta;
  if (auto got = client->call("GET", "/api/files/" + *id, std::nullopt, into(meta)); !got) {
    return got;
  }
  // The sender's address is shown in several places from here on; as the
  // server gives it, it could hold control sequences for the terminal.
  meta.Sender = escapeControls(meta.Sender);
  if (!equalFold(meta.Recipient, cfg.Email)) {
    return fail("this file was sent to {}; only they can download it",
                escapeControls(meta.Recipient));
  }
  auto peer = pinnedPeer(meta.Sender, fingerprint, acceptKeyChange);
  if (!peer) return Unexpected(peer.error());
  auto signer = peer->signingKey(asciiUpper(meta.SenderFingerprint));
  if (!signer) return Unexpected(signer.error());
  std::string signerFingerprint = openpgp::fingerprintOf(*signer->key);
  if (!signer->retired.isZero()) {
    if (auto ok = confirmPreviousKey(meta.Sender, signerFingerprint, signer->retired,
                                     allowPreviousKey);
        !ok) {
      return ok;
    }
  }

  // The download is removed when this ends, whatever the outcome.
  auto payload = TempFile::create(tempDir(), "mervanto-*.pgp");
  if (!payload) return Unexpected(payload.error());
  printf("Downloading {} from {}...\n", humanBytes(meta.SizeBytes), meta.Sender);
  auto download = client->download(*id, [&](std::string_view chunk) { return payload->write(chunk); });
  if (!download) return Unexpected(download.error());
  if (auto closed = payload->close(); !closed) return closed;
  if (download->checksum.empty() || !equalFold(download->checksum, meta.SHA256)) {
    return fail("the download doesn't match its checksum; it may have been damaged in transit");
  }

  printf("Decrypting (gpg may ask for your passphrase)...\n");
  auto saved = openFile(payload->path(), *signer->key, signer->retired, outDir);
  if (!saved) return Unexpected(saved.error());
  auto savedStatus = statFile(*saved);
  printf("\nSaved {} ({})\nSigned by {}\n  {}\n", *saved,
         humanBytes(savedStatus ? savedStatus->size : 0), meta.Sender,
         openpgp::groupFingerprint(signerFingerprint));

  int64_t left = 0;
  const std::string& text = download->downloadsLeft;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), left);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return {};
  if (left == 0) {
    printf("That was the last download. The server has deleted its copy.\n");
  } else {
    printf("{} left before {}.\n", plural(left, "download"), formatWhen(meta.ExpiresAt));
  }
  return {};
}

}  // namespace mervanto
