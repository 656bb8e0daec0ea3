// Which peer addresses count as the local network.
#include "ferrun_server/api/filter.hpp"

#include <gtest/gtest.h>

namespace ferrun_server::api::filter_test {
namespace {

TEST(IsLocalAddress, RangesTable) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"9.255.255.255", false},
      {"11.0.0.0", false},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.168.1.20", true},
      {"192.167.1.1", false},
      {"192.169.0.1", false},
      {"169.254.0.1", true},
      {"169.253.0.1", false},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.1", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"224.0.0.251", false},
      {"::1", true},
      {"::", false},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fe00::1", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"ff02::fb", false},
      {"::ffff:10.0.0.5", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:127.0.0.1", true},
      {"::10.0.0.5", false},
      {"::0.0.0.1", true},  // "::1" written the compatible way
  };
  for (const auto& c : cases) {
    // Names the failing address, since the comparison below prints only two booleans.
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_local_address(boost::asio::ip::make_address(c.address)), c.local);
  }
}

}  // namespace
}  // namespace ferrun_server::api::filter_test
