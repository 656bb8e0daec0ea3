// The identity of the product's own protocol, which QUIC negotiates during the handshake
// and the hello answer tells a headset to ask for.
#pragma once

namespace ferrun_transport {

inline constexpr const char* kProtocolName = "vorivoz/1";

}  // namespace ferrun_transport
