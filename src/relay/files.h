#pragma once
// Stored files: the limits, the streamed upload, the caller's lists, a
// file's record, the download that counts, and deletion.
#include <httplib.h>

#include "relay/http_io.h"
#include "relay/relay.h"

namespace mervanto::relay {

Reply serverInfo(const Relay& relay);
// Writes the reply itself: a refused upload may have to close the
// connection rather than read a body it does not want.
void uploadFile(Relay& relay, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader);
Outcome<Reply> listFiles(Relay& relay, const httplib::Request& req);
Outcome<Reply> describeFile(Relay& relay, const httplib::Request& req, const std::string& id);
// Streams the bytes on success.
void downloadFile(Relay& relay, const httplib::Request& req, httplib::Response& res,
                  const std::string& id);
Outcome<Reply> deleteFile(Relay& relay, const httplib::Request& req, const std::string& id);

// Whether text is a file ID: exactly 22 ASCII letters or digits.
bool isFileId(std::string_view text);

}  // namespace mervanto::relay
