// The local-network test of the filter that, when the settings ask for it, serves only
// clients on the local network.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace ferrun_server::api {

// Private, loopback, link-local and shared (carrier-grade NAT) IPv4 ranges; IPv6 loopback,
// unique local and link local; an IPv4-mapped IPv6 address is judged by its IPv4 part.
bool is_local_address(const boost::asio::ip::address& address);

}  // namespace ferrun_server::api
