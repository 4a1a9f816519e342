#pragma once
// A small XML reader for the few replies an S3 service sends us (a new
// multipart upload's ID, listings of objects and of uploads, errors). It
// builds a tree of elements with their text and ignores attributes,
// namespaces, comments and processing instructions. It refuses what these
// replies never hold and what could make a reader of outside input misbehave:
// a document type (so no entity can expand), unknown entities, input past
// kMaxXmlBytes and nesting past kMaxXmlDepth.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mervanto::relay {

constexpr size_t kMaxXmlBytes = 8 << 20;
constexpr size_t kMaxXmlDepth = 32;

struct XmlElement {
  std::string name;  // without a namespace prefix
  std::string text;  // the character data directly inside, entities decoded
  std::vector<XmlElement> children;

  // The first child of that name, or null.
  const XmlElement* child(std::string_view name) const;
  // The text of the first child of that name, or empty.
  std::string childText(std::string_view name) const;
  // Every child of that name, in order.
  std::vector<const XmlElement*> all(std::string_view name) const;
};

// The document's root element.
Result<XmlElement> parseXml(std::string_view text);

}  // namespace mervanto::relay
