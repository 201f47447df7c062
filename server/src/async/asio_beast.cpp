// The compiled part of Asio and Beast, for every program: the build includes them in their
// separate-compilation mode everywhere (see the root CMakeLists.txt), so their non-template code
// is compiled here once instead of in each unit that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
