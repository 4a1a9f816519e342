// get: fetch one file sent to this account, prove who sent it, and save it.
// Every check that can refuse the file comes before the download, which uses
// up one of its downloads; the content reaches its final name only after the
// sender's signature over all of it has been checked.
#include <algorithm>
#include <future>
#include <thread>

#include "cli/app.h"
#include "cli/transfer/decrypt_payload.h"
#include "cli/transfer/file_names.h"
#include "cli/transfer/partials.h"
#include "cli/format.h"
#include "cli/transfer/progress.h"
#include "cli/run.h"
#include "cli/transfer/spool.h"
#include "core/case_fold.h"
#include "core/flags.h"
#include "core/quote.h"
#include "core/side_stage.h"
#include "core/text.h"
#include "openpgp/fingerprint.h"
#include "openpgp/signed_message.h"

namespace mervanto {
namespace {

// The download's lead over the decryption, in memory: the hashes and the
// file writes run beside both, so neither waits long for the other.
constexpr size_t kSpoolBytes = 128 << 10;

// The server's count of downloads left, or null when it sent none readable
// (below zero is no count: "-1 downloads left" would be nonsense).
Json downloadsLeft(const std::string& text) {
  auto left = headerInteger(text);
  if (!left || *left < 0) return nullptr;
  return *left;
}

// The content on its way into the partial file. The writes run on a thread
// of their own, beside the signature's hash on the checking thread. A write
// that fails (a full disk) stops the download too, so that it is cut off
// rather than taken to its end, and the relay gives the download back.
class PartialSink final : public openpgp::ByteSink {
 public:
  PartialSink(TempFile& file, Spool& payload)
      : payload_(payload), writing_([&file](std::span<const uint8_t> batch) {
          return file.write(openpgp::asText(batch));
        }) {}
  Result<> write(openpgp::ByteView data) override { return noted(writing_.put(data)); }
  // Waits for every write: the file is whole once this succeeds.
  Result<> finish() { return noted(writing_.drain()); }
  const std::optional<Error>& failure() const { return failure_; }

 private:
  Result<> noted(Result<> r) {
    if (!r && !failure_) {
      failure_ = r.error();
      payload_.refuseWrites(Error("the file could not be saved"));
    }
    return r;
  }

  Spool& payload_;
  std::optional<Error> failure_;
  SideStage writing_;
};

// Moves the checked content to the first free name for it. Another get may
// take that name between the look and the move: the move never replaces,
// and the next free name is tried.
Result<std::string> publish(TempFile& partial, const std::string& wanted) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path = uniquePath(wanted);
    if (!path) return Unexpected(path.error());
    auto moved = partial.publishAs(*path);
    if (!moved) return Unexpected(moved.error());
    if (*moved) return *path;
  }
  return fail("could not find a free name for {}", wanted);
}

}  // namespace

Result<App::Opened> App::openFile(std::string_view id, const std::string& sha256,
                                  int64_t statedBytes, const openpgp::Key& signer,
                                  const Time& retired, const std::string& outDir,
                                  int64_t maxFileBytes, Progress* progress) {
  removeStalePartials(outDir);
  auto partial = TempFile::create(outDir, kPartialPattern);
  if (!partial) return Unexpected(partial.error());
  if (auto marked = partial->markInUse(); !marked) return Unexpected(marked.error());
  if (auto mode = partial->chmod(0600); !mode) return Unexpected(mode.error());

  // Two threads carry the stream: the download goes into a spool on one,
  // and this one reads it from the spool, decrypts it (gpg recovers the
  // session key, or decrypts all of an unusual payload) and checks the
  // signature on the plaintext while the content goes to the partial file.
  // The hashes and the file writes each run beside them on a thread of their
  // own. The download waits for the decryption only while it keeps reading;
  // once it stops (gpg asking for a passphrase), the spool takes the rest
  // into a file, so the download runs to its end and its checksum is known:
  // a payload damaged in transit is reported as such, not as whatever the
  // decryption made of the damage. Only content that cannot be saved cuts
  // it short (PartialSink).
  Spool payload(tempDir(), kSpoolBytes);
  std::promise<Result<Download>> downloaded;
  std::future<Result<Download>> downloadResult = downloaded.get_future();
  std::thread downloading([&] {
    int64_t received = 0;
    auto r = client->download(id, [&](std::string_view chunk) -> Result<> {
      // The record's size is all a download may bring: a relay that sends
      // more could otherwise fill the disk (or a RAM-backed temporary folder).
      received += static_cast<int64_t>(chunk.size());
      if (received > statedBytes) {
        return fail("the server sent more than the {} bytes it gave as the file's size",
                    statedBytes);
      }
      if (progress) progress->add(static_cast<int64_t>(chunk.size()));
      return payload.write(chunk);
    });
    payload.closeWrite(r ? std::nullopt : std::optional<Error>(r.error()));
    downloaded.set_value(std::move(r));
  });
  PartialSink content(*partial, payload);
  Result<std::string> name = fail("the payload was not opened");
  Result<> decryptedOk = decryptPayload(gpg, payload, [&](openpgp::ByteSource& plaintext) {
    name = openpgp::verifySigned(plaintext, signer, retired, content,
                                 static_cast<uint64_t>(std::max<int64_t>(maxFileBytes, 0)));
  });
  // A checked file is written out to its end; a refused one is thrown away.
  if (name && decryptedOk) (void)content.finish();
  Result<Download> download = downloadResult.get();
  downloading.join();

  // What went wrong first on the road is the news: a write here (which
  // cut the transfer short on purpose), the transfer, then its checksum,
  // then the decryption, then the check itself.
  if (content.failure()) {
    return fail("could not write the file into {}: {}", outDir, *content.failure());
  }
  if (!download) return Unexpected(download.error());
  if (download->checksum.empty() || !equalFold(download->checksum, sha256)) {
    return fail("the download doesn't match its checksum; it may have been damaged in transit");
  }
  if (!decryptedOk) return Unexpected(decryptedOk.error());
  // The server takes no file above its limit, so more content than that can
  // only be a payload built to fill this disk.
  if (!name && name.error().find(ErrorKind::tooLarge)) {
    return fail("the file in this payload is larger than the server's {} limit; it was not saved",
                humanBytes(maxFileBytes));
  }
  if (!name) return Unexpected(name.error());

  if (auto closed = partial->close(); !closed) {
    return fail("could not write the file into {}: {}", outDir, closed.error());
  }
  auto finalPath = publish(*partial, joinPath(outDir, safeFilename(*name)));
  if (!finalPath) return Unexpected(finalPath.error());
  return Opened{*finalPath, download->downloadsLeft};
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

  // The server's limit on file size also bounds what the payload may hold.
  auto limits = info();
  if (!limits) return Unexpected(limits.error());

  // The download uses up one of the file's downloads: a folder that cannot
  // hold the file refuses it first.
  if (auto space = freeSpace(outDir); space && *space < meta.SizeBytes) {
    return fail("{} has {} free, too little for this {} file; make room or choose another "
                "folder with --out",
                outDir, humanBytes(*space), humanBytes(meta.SizeBytes));
  }

  printf("Downloading {} from {}...\n", humanBytes(meta.SizeBytes), meta.Sender);
  printf("Decrypting (gpg may ask for your passphrase)...\n");
  // Decryption and the signature check follow the download closely, so the
  // download's progress is theirs.
  Progress bar = progressLine("Downloading and decrypting", meta.SizeBytes);
  auto opened = openFile(*id, meta.SHA256, meta.SizeBytes, *signer->key, signer->retired, outDir,
                         limits->MaxFileBytes, &bar);
  bar.finish();
  if (!opened) return Unexpected(opened.error());
  auto savedStatus = statFile(opened->path);
  if (data) {
    printJson({{"path", opened->path},
               {"size_bytes", savedStatus ? savedStatus->size : 0},
               {"sender", meta.Sender},
               {"signer_fingerprint", signerFingerprint},
               {"downloads_left", downloadsLeft(opened->downloadsLeft)},
               {"expires_at", rfc3339OrNull(meta.ExpiresAt)}});
    return {};
  }
  printf("\nSaved {} ({})\nSigned by {}\n  {}\n", opened->path,
         humanBytes(savedStatus ? savedStatus->size : 0), meta.Sender,
         openpgp::groupFingerprint(signerFingerprint));

  Json counted = downloadsLeft(opened->downloadsLeft);
  if (counted.is_null()) return {};
  int64_t left = counted.get<int64_t>();
  if (left == 0) {
    printf("That was the last download. The server has deleted its copy.\n");
  } else {
    printf("{} left before {}.\n", plural(left, "download"), formatWhen(meta.ExpiresAt));
  }
  return {};
}

}  // namespace mervanto
