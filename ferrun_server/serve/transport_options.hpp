// The transport settings turned into what the transports take: the TCP listener's
// options and the QUIC parameters. The transports never read the settings themselves.
#pragma once

#include "ferrun_core/settings/settings.hpp"
#include "ferrun_transport/quic/params.hpp"
#include "ferrun_transport/tcp_socket.hpp"

namespace ferrun_server::serve {

ferrun_transport::TcpListenOptions tcp_listen_options(
    const ferrun_core::settings::Settings& settings);

ferrun_transport::quic::QuicParams quic_params_from_settings(
    const ferrun_core::settings::TransportSettings& t);

}  // namespace ferrun_server::serve
