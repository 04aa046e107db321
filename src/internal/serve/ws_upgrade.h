// What an HTTP session hands a WebSocket session when a request asks for the
// upgrade: the socket and that request. Seen only by the two of them.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace orvane::serve {

struct WsUpgrade {
  boost::asio::ip::tcp::socket socket;
  boost::beast::http::request<boost::beast::http::string_body> request;
};

}  // namespace orvane::serve
