#pragma once
// The server client: the canonical base URL, the bearer token once sign-in
// has set it, and the one HTTP connection handle of the process (libcurl,
// kept alive between requests).
#include <memory>
#include <string>

namespace mervanto {

struct CurlHandle;  // owns the libcurl easy handle; defined in the .cpp

class Client {
 public:
  explicit Client(std::string base);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string base;   // canonical server URL, no trailing slash
  std::string token;  // empty until sign-in

  CurlHandle& http() { return *http_; }

 private:
  std::unique_ptr<CurlHandle> http_;
};

// Makes the client for a canonical base URL with an empty token. Touches no
// network: the connection is opened by the first request.
std::unique_ptr<Client> newClient(std::string base);

}  // namespace mervanto
