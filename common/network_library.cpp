// Asio's and Beast's compiled parts, once for every program, in the build
// that compiles them apart from the files using them (the sanitized build:
// BOOST_ASIO_SEPARATE_COMPILATION in CMakeLists.txt).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
// The one instantiation of the timer and exception classes that
// common/network_instances.h declares.
#include "common/network_instances.h"

QUORVEX_NETWORK_INSTANCES(template)
