// The compiled part of Beast, for every program (see asio_compiled.cpp).
#include <boost/beast/src.hpp>
