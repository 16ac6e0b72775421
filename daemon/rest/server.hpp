#pragma once
// The HTTP/1.1 server of the local listener: one task per connection, requests answered through
// the router, every answer under the security headers. A stop closes the listening socket, lets
// each connection finish the request in hand, and ends once every connection has.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "async/cancel.hpp"
#include "async/timers.hpp"
#include "daemon/rest/router.hpp"

namespace orvane::daemon::rest {

// Serves `acceptor` until `stop` fires; run it on the acceptor's executor, a strand. Each
// connection gets a strand of its own on `connections_on`. `timers` paces retries after failed
// accepts.
boost::asio::awaitable<void> serve_rest(boost::asio::ip::tcp::acceptor acceptor,
                                        boost::asio::any_io_executor connections_on,
                                        std::shared_ptr<const Router> router, core::CancellationToken stop,
                                        core::Timers& timers);

// The last touches of every answer: the security headers, and for HEAD the length without the body.
void finish_response(Response& response, const Request& request);

}  // namespace orvane::daemon::rest
