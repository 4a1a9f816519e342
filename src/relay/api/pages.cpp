/*
 * Builds complete HTML pages as strings: each public function writes its own body and hands it to
 * page(), which wraps it in the shared head and style. Text that varies goes through escapeHtml()
 * before it enters a body, because page() inserts the body as it is. Nothing here looks anything
 * up or keeps state, so a page depends on the arguments alone.
 */
#include "relay/api/pages.h"

#include <fmt/format.h>

namespace mervanto::relay {
namespace {

// Makes s fit for element text and quoted attribute values. It goes through s once and writes to a
// new string, so the ampersands it adds are not escaped again: "a<b" becomes "a&lt;b", not
// "a&amp;lt;b". Bytes of characters outside ASCII match no case and are copied unchanged.
std::string escapeHtml(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The title is escaped here but the body is not, so callers must escape what they put in it.
// Braces in the style are doubled because fmt reads a single one as a placeholder; body is an
// argument, so braces inside it are not read again.
std::string page(const std::string& title, const std::string& body) {
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>{}</title>\n"
      "<style>body{{font-family:system-ui,sans-serif;max-width:40em;margin:3em auto;"
      "padding:0 1em;line-height:1.5}}code,pre{{background:#f3f3f3;padding:.2em .4em}}"
      "pre{{padding:1em;overflow-x:auto}}</style>\n"
      "</head>\n<body>\n{}</body>\n</html>\n",
      escapeHtml(title), body);
}

}  // namespace

// Gives the same page for any valid id, whether or not a file is stored under it, since the id is
// only used to build the link.
std::string filePage(const std::string& publicUrl, const std::string& id) {
  std::string link = escapeHtml(publicUrl + "/f/" + id);
  return page("A file for you on Mervanto",
              fmt::format("<h1>Someone sent you a file</h1>\n"
                          "<p>It is encrypted so that only you can open it, with the "
                          "<code>mervanto</code> program and your own key:</p>\n"
                          "<pre>mervanto get {}</pre>\n"
                          "<p>New to Mervanto? Read the <a href=\"/guides\">guides</a>.</p>\n",
                          link));
}

std::string notFoundPage() {
  return page("Not found", "<h1>Not found</h1>\n<p>There is nothing at this address.</p>\n");
}

std::string termsPage(const std::string& publicUrl) {
  return page("Mervanto terms",
              fmt::format("<h1>Terms of use</h1>\n"
                          "<p>This relay ({}) is run for its team and is in beta.</p>\n"
                          "<ul>\n"
                          "<li>It stores files encrypted by their senders; it cannot read "
                          "them.</li>\n"
                          "<li>A file is deleted after its last allowed download or when its "
                          "lifetime ends, whichever comes first.</li>\n"
                          "<li>Your account is your email and your OpenPGP public key. Keep "
                          "your private key safe: the relay cannot recover it.</li>\n"
                          "<li>Do not use the relay for anything unlawful. It is provided as it "
                          "is, without warranty.</li>\n"
                          "</ul>\n",
                          escapeHtml(publicUrl)));
}

std::string guidesPage(const std::string& publicUrl) {
  std::string server = escapeHtml(publicUrl);
  return page("Mervanto guides",
              fmt::format("<h1>Getting started</h1>\n"
                          "<p>Mervanto sends one file to one person so that only the two of you "
                          "can read it. You need GnuPG with a key that has your email.</p>\n"
                          "<pre>mervanto --server {0} register --email you@example.com --key "
                          "you@example.com\nmervanto verify ABCD-EFGH</pre>\n"
                          "<h2>Send</h2>\n<pre>mervanto send report.pdf --to them@example.com</pre>\n"
                          "<h2>Receive</h2>\n<pre>mervanto inbox\nmervanto get LINK</pre>\n"
                          "<h2>Keys</h2>\n<p>Check a contact's fingerprint with them once; "
                          "Mervanto then follows their key changes only when their old key "
                          "signed them.</p>\n",
                          server));
}

}  // namespace mervanto::relay
