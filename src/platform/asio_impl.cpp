// The one translation unit that compiles Asio, its TLS layer and Beast. Every other source
// that uses them (the tunnel, the gateway) sees them with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION, so they only parse declarations; compiling these bodies in
// every file that uses a socket would cost each of them many seconds and hundreds of megabytes.

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
