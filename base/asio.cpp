// Asio's compiled part, once for every program: the units that include Asio see
// BOOST_ASIO_SEPARATE_COMPILATION (a usage requirement of kestu_base) and only declare it.
#include <boost/asio/impl/src.hpp>
