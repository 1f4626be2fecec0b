// Plain-HTTP connections.
#include "http/connection_impl.h"

namespace velmo::http {

// Wraps the socket in tcp_stream, the type for which Connection skips the handshake.
void startPlainConnection(Server::Impl& server, tcp::socket socket, std::string remote) {
  startConnection(server, beast::tcp_stream(std::move(socket)), std::move(remote));
}

}  // namespace velmo::http
