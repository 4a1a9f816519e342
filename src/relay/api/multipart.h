#pragma once
// A multipart/form-data body read as a stream: each part's name and file
// name as it starts, then its bytes in pieces, through fixed buffers and
// whatever the size of the parts.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "relay/http/message.h"

namespace mervanto::relay {

struct FormPart {
  std::string name;
  std::string filename;
};

enum class FormEnd {
  complete,   // the closing boundary was read
  stopped,    // a callback said stop
  malformed,  // not a form, or part headers over the limit
  cut,        // the body ended early or could not be read
};

// The boundary parameter of a multipart/form-data Content-Type, or nothing.
std::optional<std::string> formBoundary(std::string_view contentType);

// Reads the whole form. onPart and onData return false to stop.
FormEnd readForm(http::BodyReader& body, const std::string& boundary,
                 const std::function<bool(const FormPart&)>& onPart,
                 const std::function<bool(const char*, size_t)>& onData);

}  // namespace mervanto::relay
