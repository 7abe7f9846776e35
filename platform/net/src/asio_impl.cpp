// The compiled parts of Boost.Asio, Asio SSL and Beast, once for every user of this library.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
