// Asio's and Beast's compiled parts, once for every program, in the build
// that compiles them apart from the files using them (the sanitized build:
// BOOST_ASIO_SEPARATE_COMPILATION in CMakeLists.txt).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
