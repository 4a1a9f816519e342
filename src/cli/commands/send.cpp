// send: sign a file with the account key through gpg, encrypt the signed
// message to the recipient and to the sender, and upload it. What can be
// checked cheaply (the file, the server's limits, the lifetime and count) is
// checked before sign-in, the recipient's key before anything is signed, and
// the sealed size before anything is uploaded.
#include <map>
#include <optional>
#include <thread>

#include "cli/app.h"
#include "cli/email.h"
#include "cli/format.h"
#include "cli/run.h"
#include "cli/transfer/bounded_pipe.h"
#include "cli/transfer/progress.h"
#include "cli/transfer/temp_file_sink.h"
#include "core/flags.h"
#include "core/quote.h"
#include "openpgp/policy.h"
#include "openpgp/read_key.h"
#include "platform/files.h"

namespace mervanto {

Result<serverInfo> App::info() {
  serverInfo limits;
  if (auto got = client->call("GET", "/api/info", std::nullopt, into(limits)); !got) {
    return Unexpected(got.error());
  }
  return limits;
}

Result<> App::sealInto(const std::string& path, const SealKeys& keys, openpgp::ByteSink& sink) {
  auto input = statFile(path);
  Progress bar = progressLine("Signing and encrypting", input ? input->size : 0);
  return signAndSeal(gpg, path, keys, sink, bar);
}

Result<TempFile> App::sealFile(const std::string& path, const SealKeys& keys) {
  auto sealed = TempFile::create(tempDir(), "mervanto-*.pgp");
  if (!sealed) return Unexpected(sealed.error());
  TempFileSink sink(*sealed);
  if (auto r = sealInto(path, keys, sink); !r) return Unexpected(r.error());
  if (auto closed = sealed->close(); !closed) return Unexpected(closed.error());
  return std::move(*sealed);
}

Result<> App::sealAndUpload(const std::string& path, const SealKeys& keys,
                            const std::map<std::string, std::string>& fields, int64_t maxBytes,
                            uploadReply& sent) {
  // Sealing runs on a second thread into a bounded pipe that the upload
  // reads as its body, so the first bytes are on the wire while the rest is
  // sealed.
  BoundedPipe sealed;
  Result<> sealResult;
  std::thread sealing([&] {
    sealResult = sealInto(path, keys, sealed);
    sealed.closeWrite(sealResult ? std::nullopt : std::optional<Error>(sealResult.error()));
  });
  // gpg may wait for the user's passphrase before it signs, once it has
  // read the file. The request starts only when the pipe is mostly full or
  // the sealing is done, so a small message is whole, signature and all,
  // before the relay sees a byte; a larger one waits for the signature only
  // at its end, which the relay allows longer than the start (it cuts
  // transfers that stay too slow).
  sealed.waitFilled();
  auto uploaded = client->uploadStream(fields, sealed, maxBytes, into(sent));
  // Closing the reading end first means the sealing can never stay blocked.
  sealed.closeRead();
  sealing.join();
  // Sealing's own failure is the news, unless it failed only because the
  // upload had already stopped.
  if (!sealResult && !sealed.writeRefused()) return sealResult;
  if (!uploaded && uploaded.error().find(ErrorKind::tooLarge)) {
    return fail("the encrypted file is over the {} limit", humanBytes(maxBytes));
  }
  return uploaded;
}

Result<> App::send(const Args& args) {
  FlagSet flags("send");
  std::string& to = flags.string("to", "", "recipient email");
  std::string& ttl = flags.string(
      "ttl", "", "how long the file stays available, like 24h, 3d, or 90m (default 24h)");
  int64_t& downloads = flags.int64("downloads", 0, "how many times it can be downloaded (default 1)");
  std::string& fingerprint = flags.string(
      "fingerprint", "",
      "optional: the recipient's key fingerprint, as they gave it to you, to verify their key");
  bool& acceptKeyChange =
      flags.boolean("accept-key-change", false, "accept a key change signed by the key you have for them");
  auto positional = parseArgs(flags, args);
  if (!positional) return Unexpected(positional.error());
  if (auto one = requireArgs(*positional, "one file: mervanto send FILE --to EMAIL"); !one) {
    return one;
  }
  const std::string& file = positional->front();
  if (to.empty()) return Unexpected(Error::usage("send needs --to EMAIL"));
  std::string recipient = canonicalEmail(to);

  auto status = statFile(file);
  if (!status) return Unexpected(status.error());
  if (status->type != FileType::regular) return fail("{} is not a regular file", file);
  if (status->size == 0) return fail("{} is empty", file);

  auto limits = info();
  if (!limits) return Unexpected(limits.error());
  if (status->size > limits->MaxFileBytes) {
    return fail("{} is {}; the limit is {}", file, humanBytes(status->size),
                humanBytes(limits->MaxFileBytes));
  }
  int64_t hours = limits->DefaultTTLHours;
  if (!ttl.empty()) {
    auto parsed = parseTTLHours(ttl);
    if (!parsed) return Unexpected(parsed.error());
    hours = *parsed;
  }
  if (hours < 1 || hours > limits->MaxTTLHours) {
    return fail("--ttl must be between 1 hour and {} hours ({} days)", limits->MaxTTLHours,
                limits->MaxTTLHours / 24);
  }
  int64_t count = downloads != 0 ? downloads : limits->DefaultDownloads;
  if (count < 1 || count > limits->MaxDownloads) {
    return fail("--downloads must be between 1 and {}", limits->MaxDownloads);
  }

  if (auto signedIn = signIn(); !signedIn) return signedIn;
  auto peer = pinnedPeer(recipient, fingerprint, acceptKeyChange);
  if (!peer) return Unexpected(peer.error());
  auto ownArmored = gpg.ExportPublic(cfg.Fingerprint);
  if (!ownArmored) return Unexpected(ownArmored.error());
  auto own = openpgp::readOwnKey(*ownArmored, cfg.Fingerprint);
  if (!own) return Unexpected(own.error());

  auto signer = chooseSigningKey(gpg, *own);
  if (!signer) return Unexpected(signer.error());

  printf("Signing and encrypting {} ({}) for {} and you...\n", baseName(file),
         humanBytes(status->size), recipient);
  SealKeys keys{{&peer->current, &*own}, *signer, openpgp::signatureHashFor(*own)};
  std::map<std::string, std::string> fields = {
      {"recipient", recipient},
      {"recipient_fingerprint", peer->currentFingerprint()},
      {"ttl_hours", std::to_string(hours)},
      {"max_downloads", std::to_string(count)}};
  uploadReply sent;
  // The payload streams while it is made only where that road is proven;
  // elsewhere it is sealed to a temporary file and sent with its length.
  if (limits->UploadStreaming && Http::streamsRequestBodies()) {
    printf("Uploading...\n");
    auto uploaded = sealAndUpload(file, keys, fields, limits->MaxFileBytes, sent);
    if (!uploaded) return uploaded;
  } else {
    // The sealed file is removed when this ends, whatever the outcome.
    auto sealed = sealFile(file, keys);
    if (!sealed) return Unexpected(sealed.error());
    if (auto sealedStatus = statFile(sealed->path());
        sealedStatus && sealedStatus->size > limits->MaxFileBytes) {
      return fail("the encrypted file is {}, over the {} limit", humanBytes(sealedStatus->size),
                  humanBytes(limits->MaxFileBytes));
    }
    printf("Uploading...\n");
    Progress bar = progressLine("Uploading", 0);
    auto uploaded = client->upload(fields, sealed->path(), into(sent),
                                   [&](int64_t done, int64_t total) { bar.update(done, total); });
    bar.finish();
    if (!uploaded) return uploaded;
  }

  if (data) {
    printJson({{"id", sent.ID},
               {"link", sent.URL},
               {"recipient", recipient},
               {"size_bytes", sent.SizeBytes},
               {"downloads", sent.MaxDownloads},
               {"expires_at", rfc3339OrNull(sent.ExpiresAt)}});
    return {};
  }
  printf("\nSent. {}, expires {}.\n\n", plural(sent.MaxDownloads, "download"),
         formatWhen(sent.ExpiresAt));
  const std::string link = escapeControls(sent.URL);  // the server's text
  printf("Send {} this link:\n\n  {}\n\n", recipient, link);
  printf("They open it with:  mervanto get {}\n", link);
  return {};
}

}  // namespace mervanto
