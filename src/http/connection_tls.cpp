// HTTPS connections: the same connection over a TLS stream, after the handshake.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "http/connection_impl.h"

namespace velmo::http {

using TLSStream = beast::ssl_stream<beast::tcp_stream>;

// Has to stand before startTLSConnection, whose use of the template would otherwise instantiate
// this member first.
template <>
void Connection<TLSStream>::handshake() {
  // Limits the handshake alone; readHeader then sets the timer anew for the first request.
  beast::get_lowest_layer(stream_).expires_after(steady(server_.options.Limits.HeaderTimeout));
  stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
    if (ec) return self->close();
    self->readHeader(self->server_.options.Limits.HeaderTimeout);
  });
}

// The server's tls must be set by now, as it is dereferenced here.
void startTLSConnection(Server::Impl& server, tcp::socket socket, std::string remote) {
  startConnection(server, TLSStream(beast::tcp_stream(std::move(socket)), *server.tls), std::move(remote));
}

}  // namespace velmo::http
