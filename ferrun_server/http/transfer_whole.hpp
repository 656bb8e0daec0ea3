// TransferWhole: the completion condition for writing a body. Asio's own "transfer all"
// hands a stream at most 64 KiB per write, so a 2 MiB chunk left in 32 writes and as many
// completions; this one offers the stream every byte still to go in each write, and the
// stream takes what its send buffer holds.
#pragma once

#include <cstddef>
#include <limits>

#include <boost/system/error_code.hpp>

namespace ferrun_server::http {

struct TransferWhole {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

}  // namespace ferrun_server::http
