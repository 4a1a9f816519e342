#pragma once
// Stored files: the limits, the streamed upload, the caller's lists, a
// file's record, the download that counts, and deletion.
#include "relay/api/wire.h"
#include "relay/http/message.h"
#include "relay/relay.h"

namespace mervanto::relay {

Reply serverInfo(const Relay& relay);
// Reads the form from the request body as it arrives. A refusal given
// before the body was read to the end closes the connection.
http::Response uploadFile(Relay& relay, http::Request& req);
Outcome<Reply> listFiles(Relay& relay, const http::Request& req);
Outcome<Reply> describeFile(Relay& relay, const http::Request& req, const std::string& id);
// Streams the stored bytes on success. The download is counted, and the
// file removed after its last one, only once every byte was handed to the
// connection: a transfer cut short costs nothing.
http::Response downloadFile(Relay& relay, const http::Request& req, const std::string& id);
Outcome<Reply> deleteFile(Relay& relay, const http::Request& req, const std::string& id);

// Whether text is a file ID: exactly 22 ASCII letters or digits.
bool isFileId(std::string_view text);

}  // namespace mervanto::relay
