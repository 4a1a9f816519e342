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
#include "cli/transfer/compression_choice.h"
#include "cli/transfer/progress.h"
#include "cli/transfer/temp_file_sink.h"
#include "core/flags.h"
#include "core/quote.h"
#include "openpgp/compress.h"
#include "openpgp/encrypt.h"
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

Result<> App::sealInto(const std::string& path, const std::vector<const openpgp::Key*>& keys,
                       openpgp::HashAlgo digest, openpgp::ByteSink& sink) {
  auto encrypt = openpgp::encryptTo(sink, keys);
  if (!encrypt) return fail("could not encrypt: {}", encrypt.error());
  auto ratio = sampledCompressionRatio(path);
  if (!ratio) return Unexpected(ratio.error());
  // gpg only signs; what is worth compressing is compressed here, around the
  // whole signed message as gpg's own compression would be, but many times
  // faster than gpg's deflate.
  openpgp::ByteSink* signedOut = encrypt->get();
  std::unique_ptr<openpgp::ClosingSink> compress;
  if (worthCompressing(*ratio)) {
    auto made = openpgp::compressTo(**encrypt);
    if (!made) return Unexpected(made.error());
    compress = std::move(*made);
    signedOut = compress.get();
  }
  // gpg's output is the file's size and a little more.
  auto input = statFile(path);
  Progress bar = progressLine("Signing and encrypting", input ? input->size : 0);
  // gpg's signed message is encrypted as it comes out, so it never lies on
  // disk in the clear.
  auto signedOk = gpg.SignFile(cfg.Fingerprint, baseName(path), path, digest,
                               [&](std::string_view piece) {
                                 bar.add(static_cast<int64_t>(piece.size()));
                                 return signedOut->write(openpgp::asBytes(piece));
                               });
  // A file that grew or shrank while gpg read it makes gpg fail with its own
  // inner bookkeeping ("wrote N bytes but expected M"); what happened is simpler.
  if (auto now = statFile(path); input && (!now || now->size != input->size)) {
    return fail("{} changed while it was being sent", path);
  }
  if (!signedOk) return signedOk;
  if (compress) {
    if (auto closed = compress->close(); !closed) return closed;
  }
  return (*encrypt)->close();
}

Result<TempFile> App::sealFile(const std::string& path,
                               const std::vector<const openpgp::Key*>& keys,
                               openpgp::HashAlgo digest) {
  auto sealed = TempFile::create(tempDir(), "mervanto-*.pgp");
  if (!sealed) return Unexpected(sealed.error());
  TempFileSink sink(*sealed);
  if (auto r = sealInto(path, keys, digest, sink); !r) return Unexpected(r.error());
  if (auto closed = sealed->close(); !closed) return Unexpected(closed.error());
  return std::move(*sealed);
}

Result<> App::sealAndUpload(const std::string& path, const std::vector<const openpgp::Key*>& keys,
                            openpgp::HashAlgo digest,
                            const std::map<std::string, std::string>& fields, int64_t maxBytes,
                            uploadReply& sent) {
  // Sealing runs on a second thread into a bounded pipe that the upload
  // reads as its body, so the first bytes are on the wire while gpg signs.
  BoundedPipe sealed;
  Result<> sealResult;
  std::thread sealing([&] {
    sealResult = sealInto(path, keys, digest, sealed);
    sealed.closeWrite(sealResult ? std::nullopt : std::optional<Error>(sealResult.error()));
  });
  // gpg may first wait for the user's passphrase: the request starts only
  // once there is something to send, so the relay never sees a body that
  // stalls while someone types (it cuts transfers that stay too slow).
  sealed.waitReadable();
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

  printf("Signing and encrypting {} ({}) for {} and you...\n", baseName(file),
         humanBytes(status->size), recipient);
  std::vector<const openpgp::Key*> keys = {&peer->current, &*own};
  openpgp::HashAlgo digest = openpgp::signatureHashFor(*own);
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
    auto uploaded = sealAndUpload(file, keys, digest, fields, limits->MaxFileBytes, sent);
    if (!uploaded) return uploaded;
  } else {
    // The sealed file is removed when this ends, whatever the outcome.
    auto sealed = sealFile(file, keys, digest);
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
