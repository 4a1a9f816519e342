#pragma once
// The listener's TLS certificate and key, which can be loaded again while
// the relay runs (certificates are renewed routinely). Each new connection
// takes the context that is current when it is accepted. An open
// connection is never disturbed by a reload: its OpenSSL session holds a
// reference of its own to the context it was made from (OpenSSL counts
// them), so the old context lives on until its last connection ends.
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"

namespace mervanto::relay::http {

class TlsContexts {
 public:
  static Result<std::unique_ptr<TlsContexts>> load(std::string certFile, std::string keyFile);

  std::shared_ptr<boost::asio::ssl::context> current() const;
  // Reads both files again. When they can't be used, the context in use
  // stays and the error says why; otherwise a line about the new
  // certificate (its subject and expiry) comes back.
  Result<std::string> reload();

 private:
  TlsContexts(std::string certFile, std::string keyFile)
      : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

  const std::string certFile_, keyFile_;
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace mervanto::relay::http
