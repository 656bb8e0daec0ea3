// Asio's compiled parts, once for every program: the build sets
// BOOST_ASIO_SEPARATE_COMPILATION everywhere, so no other unit emits its scheduler,
// reactor and socket functions again.
#include <boost/asio/impl/src.hpp>
