// The TLS half of the test HTTP server.
#include <boost/asio/ssl.hpp>

#include "support/http_server_impl.h"

namespace parlino::test {

struct TlsContext {
  asio::ssl::context context{asio::ssl::context::tls_server};
};

std::shared_ptr<TlsContext> make_tls_context(const TlsIdentity& identity) {
  // The key is loaded after the certificate because OpenSSL then checks that the two belong
  // together, and a mismatch throws here.
  auto tls = std::make_shared<TlsContext>();
  tls->context.use_certificate_chain(asio::buffer(identity.certificate_pem));
  tls->context.use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
  return tls;
}

asio::awaitable<void> serve_tls(HttpServer::Impl& server, tcp::socket socket, std::size_t id) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), server.tls->context);
  // A failed handshake throws out of this coroutine, so serve never starts and no request is
  // recorded.
  co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
  co_await server.serve(stream, id);
  beast::error_code ignored;
  // The error is dropped because the peer may already have gone.
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace parlino::test
