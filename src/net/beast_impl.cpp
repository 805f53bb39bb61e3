// Beast and Asio's TLS layer are compiled once, here, to keep builds fast.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
