// Beast's and Asio's TLS compiled parts, once for every program: the units that include them see
// BOOST_BEAST_SEPARATE_COMPILATION (a usage requirement of kestu_remote, which links OpenSSL's
// TLS library) and only declare them.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
