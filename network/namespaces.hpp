#pragma once
// The short names every network component uses for Boost's networking libraries.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
// Declared here without its header: only the TLS components include OpenSSL's.
namespace boost::asio::ssl {}
namespace ssl = boost::asio::ssl;
