#include "net/client.h"

#include <curl/curl.h>

namespace mervanto {

struct CurlHandle {
  CURL* easy = nullptr;
  CurlHandle() : easy(curl_easy_init()) {}
  ~CurlHandle() { curl_easy_cleanup(easy); }
};

Client::Client(std::string b) : base(std::move(b)), http_(std::make_unique<CurlHandle>()) {}
Client::~Client() = default;

std::unique_ptr<Client> newClient(std::string base) {
  return std::make_unique<Client>(std::move(base));
}

}  // namespace mervanto
