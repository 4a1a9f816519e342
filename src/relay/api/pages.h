#pragma once
// The few pages a person may open in a browser: a file link, the terms and
// the guides. Short, static HTML; a file page tells nothing about the file.
#include <string>

namespace mervanto::relay {

std::string filePage(const std::string& publicUrl, const std::string& id);  // id must be valid
std::string notFoundPage();
std::string termsPage(const std::string& publicUrl);
std::string guidesPage(const std::string& publicUrl);

}  // namespace mervanto::relay
