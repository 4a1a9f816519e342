#pragma once
// What the relay reads out of an S3 service's XML replies: a new multipart
// upload's ID, one page of an object listing, one page of a listing of
// multipart uploads. Each page says where the next begins.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mervanto::relay {

Result<std::string> parseInitiatedUpload(std::string_view xml);

struct ListedObject {
  std::string key;
  int64_t lastModified = 0;  // Unix seconds
};

struct ObjectPage {
  std::vector<ListedObject> objects;
  std::string nextToken;  // continuation-token of the next page; empty at the end
};
Result<ObjectPage> parseObjectPage(std::string_view xml);

struct ListedUpload {
  std::string key, uploadId;
  int64_t initiated = 0;  // Unix seconds
};

struct UploadPage {
  std::vector<ListedUpload> uploads;
  bool truncated = false;
  std::string nextKeyMarker, nextUploadIdMarker;
};
Result<UploadPage> parseUploadPage(std::string_view xml);

// The body that completes a multipart upload from its parts' ETags, in order.
std::string completionBody(const std::vector<std::string>& etags);

// Whether a completion reply says the upload completed: a service may answer
// 200 and still fail, with an Error document as the body.
Result<> checkCompletion(std::string_view xml);

}  // namespace mervanto::relay
