/*
 * Reads a whole XML reply into a tree of XmlElement that keeps local names, text and children.
 * Reader moves a single position forward through the input, with a stack of open elements for the
 * current path; each element moves into its parent when its end tag comes, and the last one left
 * becomes the root. Text goes to the innermost open element with its entities decoded. The first
 * error ends the parse, and no partial tree is returned.
 */
#include "relay/blobs/s3_xml.h"

#include <cstdint>


namespace mervanto::relay {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isNameChar(char c) {
  return !isSpace(c) && c != '/' && c != '>' && c != '<' && c != '=' && c != '"' && c != '\'' &&
         c != '&' && c != '!' && c != '?';
}

// The lead byte tells the length and each later byte carries six bits: U+00E9 becomes 0xC0 | 3 and
// 0x80 | 0x29, which is C3 A9. The caller has already ruled out surrogates and values past
// 0x10FFFF.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The character an entity stands for (without its & and ;), onto out.
Result<> decodeEntity(std::string_view e, std::string& out) {
  if (e == "lt") return out.push_back('<'), Result<>{};
  if (e == "gt") return out.push_back('>'), Result<>{};
  if (e == "amp") return out.push_back('&'), Result<>{};
  if (e == "quot") return out.push_back('"'), Result<>{};
  if (e == "apos") return out.push_back('\''), Result<>{};
  if (e.size() < 2 || e[0] != '#') return fail("unknown XML entity &{};", e);
  bool hex = e[1] == 'x';
  std::string_view digits = e.substr(hex ? 2 : 1);
  // Eight digits cannot overflow cp: even FFFFFFFF just fits in 32 bits.
  if (digits.empty() || digits.size() > 8) return fail("bad XML character reference");
  uint32_t cp = 0;
  for (char c : digits) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return fail("bad XML character reference");
    }
    // "#x41" gives 4 * 16 + 1 = 65, the letter A; "#65" gives the same in decimal.
    cp = cp * (hex ? 16 : 10) + d;
  }
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return fail("bad XML character reference");
  }
  appendUtf8(out, cp);
  return {};
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  Result<XmlElement> document() {
    if (in_.size() > kMaxXmlBytes) return fail("the XML reply is too large");
    // Elements are held by value and join their parent's children only when complete, so no
    // pointer into a growing vector is needed.
    std::vector<XmlElement> open;  // the element being read and its ancestors
    bool rootDone = false;
    XmlElement root;
    while (pos_ < in_.size()) {
      if (in_[pos_] != '<') {
        if (auto r = text(open); !r) return fail(r.error());
        continue;
      }
      if (starts("<?")) {
        if (!skipPast("?>")) return fail("unterminated XML processing instruction");
      } else if (starts("<!--")) {
        if (!skipPast("-->")) return fail("unterminated XML comment");
      } else if (starts("<![CDATA[")) {
        if (open.empty()) return fail("XML character data outside the root");
        // CDATA is copied as it stands, so an ampersand in it starts no entity. The 9 is the
        // length of the opening mark.
        size_t start = pos_ + 9;
        size_t end = in_.find("]]>", start);
        if (end == std::string_view::npos) return fail("unterminated XML CDATA section");
        open.back().text.append(in_.substr(start, end - start));
        pos_ = end + 3;
      } else if (starts("<!")) {
        // Tested after comments and CDATA, which begin with the same two characters. Without
        // document types, a reply cannot define entities of its own that expand.
        return fail("XML document types are not accepted");
      } else if (starts("</")) {
        pos_ += 2;
        std::string name = qualifiedName();
        skipSpace();
        if (name.empty() || !consume('>')) return fail("bad XML end tag");
        // Compared with the prefix still on, so a:Key is closed by a:Key and not by Key; the
        // prefix goes only after the match.
        if (open.empty() || open.back().name != name) return fail("mismatched XML end tag");
        XmlElement done = std::move(open.back());
        open.pop_back();
        done.name = localName(done.name);
        if (open.empty()) {
          root = std::move(done);
          rootDone = true;
        } else {
          open.back().children.push_back(std::move(done));
        }
      } else {
        if (rootDone) return fail("XML content after the root element");
        ++pos_;
        XmlElement e;
        e.name = qualifiedName();
        if (e.name.empty()) return fail("bad XML start tag");
        auto closed = attributes();
        if (!closed) return fail(closed.error());
        if (*closed) {
          e.name = localName(e.name);
          if (open.empty()) {
            root = std::move(e);
            rootDone = true;
          } else {
            open.back().children.push_back(std::move(e));
          }
        } else {
          // Only elements that stay open count. This bounds the stack, and with it the nesting of
          // the finished tree.
          if (open.size() >= kMaxXmlDepth) return fail("XML nested too deeply");
          open.push_back(std::move(e));
        }
      }
    }
    if (!open.empty()) return fail("the XML reply ends inside an element");
    if (!rootDone) return fail("the reply holds no XML element");
    return root;
  }

 private:
  // pos_ never passes the end, so substr cannot throw, and a remainder that is too short just
  // fails to match.
  bool starts(std::string_view s) const { return in_.substr(pos_, s.size()) == s; }
  bool consume(char c) {
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void skipSpace() {
    while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
  }
  bool skipPast(std::string_view end) {
    size_t at = in_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }
  std::string qualifiedName() {
    size_t start = pos_;
    while (pos_ < in_.size() && isNameChar(in_[pos_])) ++pos_;
    return std::string(in_.substr(start, pos_ - start));
  }
  static std::string localName(const std::string& q) {
    auto colon = q.rfind(':');
    return colon == std::string::npos ? q : q.substr(colon + 1);
  }

  // Skips a start tag's attributes; true when it was an empty-element tag.
  Result<bool> attributes() {
    for (;;) {
      skipSpace();
      if (consume('>')) return false;
      if (starts("/>")) {
        pos_ += 2;
        return true;
      }
      if (qualifiedName().empty()) return fail("bad XML attribute");
      skipSpace();
      if (!consume('=')) return fail("bad XML attribute");
      skipSpace();
      if (pos_ >= in_.size() || (in_[pos_] != '"' && in_[pos_] != '\'')) {
        return fail("bad XML attribute value");
      }
      // The search is for the same quote that opened the value, so a ">" or the other kind of
      // quote inside does not end it. The value is not decoded, since the tree keeps no
      // attributes.
      char quote = in_[pos_++];
      size_t end = in_.find(quote, pos_);
      if (end == std::string_view::npos) return fail("unterminated XML attribute value");
      pos_ = end + 1;
    }
  }

  // Character data up to the next tag, onto the open element.
  Result<> text(std::vector<XmlElement>& open) {
    size_t end = in_.find('<', pos_);
    if (end == std::string_view::npos) end = in_.size();
    std::string_view raw = in_.substr(pos_, end - pos_);
    pos_ = end;
    if (open.empty()) {
      for (char c : raw) {
        if (!isSpace(c)) return fail("XML character data outside the root");
      }
      return {};
    }
    std::string& out = open.back().text;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out.push_back(raw[i]);
        continue;
      }
      size_t semi = raw.find(';', i);
      // The longest reference decodeEntity takes, "#x" and eight digits, puts the semicolon 11
      // characters past the ampersand, so 12 is enough.
      if (semi == std::string_view::npos || semi - i > 12) return fail("bad XML entity");
      if (auto r = decodeEntity(raw.substr(i + 1, semi - i - 1), out); !r) return r;
      i = semi;
    }
    return {};
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

// The pointer is into children, so it holds only while this element lives and its children are
// unchanged. When several share the name, the first is taken.
const XmlElement* XmlElement::child(std::string_view n) const {
  for (const XmlElement& c : children) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

// A missing child and an empty one give the same result; child tells them apart.
std::string XmlElement::childText(std::string_view n) const {
  const XmlElement* c = child(n);
  return c ? c->text : std::string();
}

std::vector<const XmlElement*> XmlElement::all(std::string_view n) const {
  std::vector<const XmlElement*> out;
  for (const XmlElement& c : children) {
    if (c.name == n) out.push_back(&c);
  }
  return out;
}

// The tree owns its strings, so text need not outlive the call.
Result<XmlElement> parseXml(std::string_view text) { return Reader(text).document(); }

}  // namespace mervanto::relay
