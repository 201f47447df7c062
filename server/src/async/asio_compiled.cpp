// The compiled part of Asio, for every program: the build includes Asio and Beast in their
// separate-compilation mode everywhere (see the root CMakeLists.txt), so their non-template code
// is compiled once, here and in beast_compiled.cpp (two units, so that a build compiles them side
// by side).
#include <boost/asio/impl/src.hpp>
