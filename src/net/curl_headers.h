#pragma once
// A libcurl header list that frees itself: the HTTP client and the relay's
// object-store client both build one per request.
#include <curl/curl.h>

#include <string>

namespace mervanto::net {

struct CurlHeaders {
  curl_slist* list = nullptr;
  CurlHeaders() = default;
  CurlHeaders(const CurlHeaders&) = delete;
  CurlHeaders& operator=(const CurlHeaders&) = delete;
  ~CurlHeaders() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace mervanto::net
