/*
 * Turns the XML bodies of S3 replies into plain structs and builds the XML that completes a
 * multipart upload. Each parser walks the tree from parseXml by child name and copies out what it
 * needs, so results do not point into the reply. A missing element reads as empty text, so values
 * the callers cannot do without are checked by hand. No state is kept between calls.
 */
#include "relay/blobs/s3_replies.h"

#include "core/time.h"
#include "relay/blobs/s3_xml.h"

namespace mervanto::relay {
namespace {

// Checking the root keeps another document, such as an Error, from being read as a listing with
// nothing in it.
Result<XmlElement> rootNamed(std::string_view xml, std::string_view name) {
  auto root = parseXml(xml);
  if (!root) return fail(root.error());
  if (root->name != name) return fail("expected an S3 {} reply, got <{}>", name, root->name);
  return root;
}

Result<int64_t> unixTime(const XmlElement& e, std::string_view field) {
  auto t = parseRFC3339(e.childText(field));
  if (!t) return fail("bad {} in an S3 listing: {:?}", field, e.childText(field));
  return t->unixSeconds();
}

// Quotes, which ETags usually carry, may stand as they are in element text, so only three
// characters are replaced: a&b becomes a&amp;b.
std::string xmlEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Result<std::string> parseInitiatedUpload(std::string_view xml) {
  auto root = rootNamed(xml, "InitiateMultipartUploadResult");
  if (!root) return fail(root.error());
  std::string id = root->childText("UploadId");
  // S3Writer takes an empty ID to mean that no upload has begun, so one must not get through.
  if (id.empty()) return fail("the S3 reply gives no UploadId");
  return id;
}

Result<ObjectPage> parseObjectPage(std::string_view xml) {
  auto root = rootNamed(xml, "ListBucketResult");
  if (!root) return fail(root.error());
  ObjectPage page;
  for (const XmlElement* c : root->all("Contents")) {
    ListedObject o;
    o.key = c->childText("Key");
    auto t = unixTime(*c, "LastModified");
    // One bad date fails the whole page: left at 0, it would make the object look old enough for
    // the sweep to remove.
    if (!t) return fail(t.error());
    o.lastModified = *t;
    page.objects.push_back(std::move(o));
  }
  if (root->childText("IsTruncated") == "true") {
    page.nextToken = root->childText("NextContinuationToken");
    // A page that says there is more but not where would be asked again
    // for ever.
    if (page.nextToken.empty()) return fail("an S3 listing is truncated without a continuation token");
  }
  return page;
}

Result<UploadPage> parseUploadPage(std::string_view xml) {
  auto root = rootNamed(xml, "ListMultipartUploadsResult");
  if (!root) return fail(root.error());
  UploadPage page;
  for (const XmlElement* u : root->all("Upload")) {
    ListedUpload l;
    l.key = u->childText("Key");
    l.uploadId = u->childText("UploadId");
    auto t = unixTime(*u, "Initiated");
    if (!t) return fail(t.error());
    l.initiated = *t;
    page.uploads.push_back(std::move(l));
  }
  page.truncated = root->childText("IsTruncated") == "true";
  if (page.truncated) {
    page.nextKeyMarker = root->childText("NextKeyMarker");
    page.nextUploadIdMarker = root->childText("NextUploadIdMarker");
    // Only the key marker is required; the upload ID marker may stay empty.
    if (page.nextKeyMarker.empty()) {
      return fail("an S3 listing of uploads is truncated without a next marker");
    }
  }
  return page;
}

std::string completionBody(const std::vector<std::string>& etags) {
  std::string out = "<CompleteMultipartUpload>";
  // Part numbers start at 1, so etags[0] is part 1, the same numbering that S3Writer::sendPart
  // uses.
  for (size_t i = 0; i < etags.size(); ++i) {
    out += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1,
                       xmlEscaped(etags[i]));
  }
  return out + "</CompleteMultipartUpload>";
}

Result<> checkCompletion(std::string_view xml) {
  auto root = parseXml(xml);
  if (!root) return fail("the completion reply is not XML: {}", root.error().message());
  if (root->name == "Error") {
    return fail("the upload did not complete: {}: {}", root->childText("Code"),
                root->childText("Message"));
  }
  if (root->name != "CompleteMultipartUploadResult") {
    return fail("unexpected completion reply <{}>", root->name);
  }
  return {};
}

}  // namespace mervanto::relay
