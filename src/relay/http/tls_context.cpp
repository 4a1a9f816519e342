/*
 * Builds a TLS server context from a certificate file and a key file and holds it behind a mutex
 * for new connections. load() and reload() both go through contextFrom(), so a context is
 * published only once both files have loaded and matched. current() copies the shared pointer
 * under the lock, so a caller keeps its context even if reload() replaces it a moment later.
 */
#include "relay/http/tls_context.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace mervanto::relay::http {
namespace ssl = boost::asio::ssl;
namespace {

Result<std::shared_ptr<ssl::context>> contextFrom(const std::string& certFile,
                                                  const std::string& keyFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::single_dh_use,
                   ec);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->use_certificate_chain_file(certFile, ec);
  // Tried only when the chain loaded: a key that loads would clear ec and hide the chain's
  // failure.
  if (!ec) ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec || SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return fail(
        "could not use --tls-cert {} and --tls-key {}: check that both are readable PEM "
        "files and belong together",
        certFile, keyFile);
  }
  return ctx;
}

// "CN=relay.example.org, valid until Mar 30 12:00:00 2027 GMT"
std::string describe(ssl::context& ctx) {
  X509* cert = SSL_CTX_get0_certificate(ctx.native_handle());
  if (!cert) return "no certificate";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return "a certificate";
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0,
                     XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  BIO_puts(bio.get(), ", valid until ");
  ASN1_TIME_print(bio.get(), X509_get0_notAfter(cert));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own memory, so the text is copied out before bio frees it.
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<std::unique_ptr<TlsContexts>> TlsContexts::load(std::string certFile, std::string keyFile) {
  // The constructor is private, so make_unique can't reach it.
  std::unique_ptr<TlsContexts> t(new TlsContexts(std::move(certFile), std::move(keyFile)));
  auto ctx = contextFrom(t->certFile_, t->keyFile_);
  if (!ctx) return fail(ctx.error());
  t->current_ = std::move(*ctx);
  return t;
}

std::shared_ptr<ssl::context> TlsContexts::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

Result<std::string> TlsContexts::reload() {
  // Files are read before the lock is taken, so current() never waits on the disk.
  auto ctx = contextFrom(certFile_, keyFile_);
  if (!ctx) return fail(ctx.error());
  std::string about = describe(**ctx);
  std::lock_guard lock(mu_);
  current_ = std::move(*ctx);
  return about;
}

}  // namespace mervanto::relay::http
