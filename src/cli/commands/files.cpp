// The files the server holds for this account: the inbox, the files sent and
// still there, and deleting one before it is downloaded.
#include "cli/app.h"
#include "cli/format.h"
#include "cli/run.h"
#include "cli/transfer/file_names.h"
#include "core/flags.h"
#include "core/quote.h"
#include "core/tabwriter.h"

namespace mervanto {

// One request brings both directions: inbox uses Received and sent uses Sent. signIn comes first
// because the client has no token until then.
Result<listReply> App::list() {
  if (auto signedIn = signIn(); !signedIn) return Unexpected(signedIn.error());
  listReply lists;
  if (auto got = client->call("GET", "/api/files", std::nullopt, into(lists)); !got) {
    return Unexpected(got.error());
  }
  return lists;
}

Result<> App::inbox(const Args& args) {
  FlagSet flags("inbox");
  if (auto parsed = parseArgs(flags, args); !parsed) return Unexpected(parsed.error());
  auto lists = list();
  if (!lists) return Unexpected(lists.error());
  // Handled before the empty check, so that with --json an empty inbox is still an array, [], and
  // not a sentence.
  if (data) {
    Json files = Json::array();
    for (const receivedFile& f : lists->Received) {
      // Values go into the JSON as the server gave them; escapeControls is applied only to the
      // table meant for a terminal.
      files.push_back({{"id", f.ID},
                       {"from", f.From},
                       {"size_bytes", f.SizeBytes},
                       {"downloads_left", f.DownloadsLeft},
                       {"expires_at", rfc3339OrNull(f.ExpiresAt)}});
    }
    printJson(files);
    return {};
  }
  if (lists->Received.empty()) {
    printf("Nothing waiting for you.\n");
    return {};
  }
  TabWriter table(out);
  table.write("ID\tFROM\tSIZE\tLEFT\tEXPIRES\n");
  for (const receivedFile& f : lists->Received) {
    table.print("{}\t{}\t{}\t{}\t{}\n", escapeControls(f.ID), escapeControls(f.From),
                humanBytes(f.SizeBytes), f.DownloadsLeft, formatWhen(f.ExpiresAt));
  }
  // The rows have to be written out before the hint below, which goes straight to out and not
  // through the table.
  table.flush();
  printf("\nDownload one with: mervanto get ID\n");
  return {};
}

Result<> App::sent(const Args& args) {
  FlagSet flags("sent");
  if (auto parsed = parseArgs(flags, args); !parsed) return Unexpected(parsed.error());
  auto lists = list();
  if (!lists) return Unexpected(lists.error());
  if (data) {
    Json files = Json::array();
    // The JSON keeps downloads_left and max_downloads as separate numbers, while the table joins
    // them in its LEFT column: 2 left of 5 shows as 2/5.
    for (const sentFile& f : lists->Sent) {
      files.push_back({{"id", f.ID},
                       {"to", f.To},
                       {"size_bytes", f.SizeBytes},
                       {"status", f.Status},
                       {"downloads_left", f.DownloadsLeft},
                       {"max_downloads", f.MaxDownloads},
                       {"expires_at", rfc3339OrNull(f.ExpiresAt)}});
    }
    printJson(files);
    return {};
  }
  if (lists->Sent.empty()) {
    printf("No sent files on the server.\n");
    return {};
  }
  TabWriter table(out);
  table.write("ID\tTO\tSIZE\tSTATUS\tLEFT\tEXPIRES\n");
  for (const sentFile& f : lists->Sent) {
    table.print("{}\t{}\t{}\t{}\t{}/{}\t{}\n", escapeControls(f.ID), escapeControls(f.To),
                humanBytes(f.SizeBytes), escapeControls(f.Status), f.DownloadsLeft, f.MaxDownloads,
                formatWhen(f.ExpiresAt));
  }
  table.flush();
  return {};
}

// Deletes a sent file by link or bare ID. The order matters for errors: a wrong count of arguments
// or an argument without a usable ID fails before any sign-in, which may have gpg sign a
// challenge.
Result<> App::revoke(const Args& args) {
  FlagSet flags("revoke");
  auto positional = parseArgs(flags, args);
  if (!positional) return Unexpected(positional.error());
  if (auto one = requireArgs(*positional, "a link or file ID: mervanto revoke ID"); !one) return one;
  auto id = fileIDFromArg(positional->front());
  if (!id) return Unexpected(id.error());
  if (auto signedIn = signIn(); !signedIn) return signedIn;
  // The path is built from the ID taken out of the argument, not from the text as typed, which may
  // be a whole link. No reply is read into a record, as success is all that counts here.
  if (auto deleted = client->call("DELETE", "/api/files/" + *id); !deleted) return deleted;
  printf("Deleted {} from the server. A download that had already started may still finish.\n",
         *id);
  return {};
}

}  // namespace mervanto
