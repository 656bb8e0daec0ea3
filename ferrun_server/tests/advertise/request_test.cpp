// The wanted announcement, the host label, the name cuts and the TXT record.
#include <gtest/gtest.h>

#include "ferrun_core/settings/validate.hpp"
#include "ferrun_server/advertise/advertiser.hpp"
#include "ferrun_server/advertise/request.hpp"

namespace ferrun_server::advertise::request_test {

namespace adv = ferrun_server::advertise;

namespace {

// Checks how a device name, the open ports and a listen address become an announcement over
// DNS-SD. The first tests call single steps: the host label, the name cuts and the TXT properties.
// The later ones chain them: advertisement_request yields nothing when no announcement is wanted,
// dns_sd_registration turns a request into names, TXT strings and services, and check_registration
// judges the result. The tests share no state, only repeat, which builds names of an exact byte
// length so that a case can sit right on a limit.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Letters are lowered and other characters turn into "-": the two bytes of "ü" give a single "-",
// so "  Büro 2  " ends as "b-ro-2" once the outer ones are trimmed. A name that leaves nothing,
// such as "#%&!", falls back to "pc". In the 62-letter case the mapped text is 64 bytes, and the
// cut to 63 drops the "b" but keeps the "-" before it.
TEST(HostLabel, MapsTrimsAndCuts) {
  struct Case {
    std::string name;
    std::string label;
  } cases[] = {
      {"Living Room PC", "living-room-pc"},
      {"Øresund", "resund"},
      {"#%&!", "pc"},
      {"", "pc"},
      {"  Büro 2  ", "b-ro-2"},
      {"MY-PC_01", "my-pc-01"},
      // The cut comes after the outer "-" are gone, so one may end the label.
      {repeat("a", 62) + " b", repeat("a", 62) + "-"},
      {repeat("x", 80), repeat("x", 63)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adv::dns_sd_host_label(c.name), c.label);
  }
}

// The same name is cut twice, with different room. An instance name has 63 bytes, so 4-byte
// characters fit 63 / 4 = 15 times. A TXT string has 255 bytes, of which "name=" takes 5, and the
// 250 left hold 62 such characters (248 bytes).
TEST(NameCuts, EndOnACharacterBoundaryWithinTheLimit) {
  const std::string two = "Ø";            // 2 bytes
  const std::string four = "\U0001D11E";  // 4 bytes
  struct Case {
    std::string name;
    std::string instance;
    std::string txt_name;
  } cases[] = {
      {repeat("a", 63), repeat("a", 63), repeat("a", 63)},
      {repeat(two, 63), repeat(two, 31), repeat(two, 63)},
      {repeat(four, 63), repeat(four, 15), repeat(four, 62)},
      // 62 ASCII bytes and a 2-byte character: that character does not fit.
      {repeat("b", 62) + two, repeat("b", 62), repeat("b", 62) + two},
      {"a" + repeat(four, 62), "a" + repeat(four, 15), "a" + repeat(four, 62)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto instance = adv::dns_sd_instance_name(c.name);
    EXPECT_EQ(instance, c.instance);
    EXPECT_LE(instance.size(), adv::kMaxLabelBytes);
    const auto props = adv::dns_sd_txt_properties(c.name, "0a1b2c3d", std::nullopt);
    // Stops the test here if the count is off, because the next lines index props[1]. Without a
    // QUIC port the three entries are v, name and id.
    ASSERT_EQ(props.size(), 3u);
    EXPECT_EQ(props[1].second, c.txt_name);
    // Key, "=" and value share the one limit, hence the extra 1.
    EXPECT_LE(props[1].first.size() + 1 + props[1].second.size(), adv::kMaxTxtStringBytes);
  }
}

TEST(TxtProperties, KeysInOrderWithQuicOnlyWhenListening) {
  using Props = std::vector<adv::TxtProperty>;
  EXPECT_EQ(adv::dns_sd_txt_properties("Den", "0a1b2c3d", 47800),
            (Props{{"v", "1"}, {"name", "Den"}, {"quic", "47800"}, {"id", "0a1b2c3d"}}));
  EXPECT_EQ(adv::dns_sd_txt_properties("Den", "0a1b2c3d", std::nullopt),
            (Props{{"v", "1"}, {"name", "Den"}, {"id", "0a1b2c3d"}}));
}

TEST(AdvertisementRequest, FollowsSettingsAndListeners) {
  ferrun_core::settings::NetworkSettings on;
  // Each settings value is copied from the one before, so "off" differs from "named" in the switch
  // alone and its empty result can't come from the name. "on" keeps its default device name, which
  // is why the host name "HOST-PC" is expected there.
  ferrun_core::settings::NetworkSettings named = on;
  named.device_name = "Den";
  ferrun_core::settings::NetworkSettings off = named;
  off.advertise_bonjour = false;
  struct Case {
    const char* what;
    ferrun_core::settings::NetworkSettings network;
    std::optional<std::uint16_t> tcp;
    std::optional<std::uint16_t> quic;
    std::optional<adv::AdvertiseRequest> wanted;
  } cases[] = {
      {"default name, both listeners", on, 47800, 47800,
       adv::AdvertiseRequest{"HOST-PC", "0a1b2c3d", 47800, 47800}},
      {"device name, no QUIC", named, 47801, std::nullopt,
       adv::AdvertiseRequest{"Den", "0a1b2c3d", 47801, std::nullopt}},
      {"advertising off", off, 47800, 47800, std::nullopt},
      {"no TCP listener", named, std::nullopt, 47800, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(adv::advertisement_request(c.network, "HOST-PC", "0a1b2c3d", c.tcp, c.quic),
              c.wanted);
  }
}

// Only addresses the server listens on are announced: none at all for a loopback bind,
// that one address for a specific bind, every interface for the wildcard.
TEST(AdvertisementRequest, FollowsTheListenAddress) {
  namespace ip = boost::asio::ip;
  ferrun_core::settings::NetworkSettings network;
  network.device_name = "Den";
  struct Case {
    const char* listen;  // nullptr: no address given
    bool announced;
    std::optional<ip::address> address;
  } cases[] = {
      {nullptr, true, std::nullopt},
      {"0.0.0.0", true, std::nullopt},
      {"::", true, std::nullopt},
      {"127.0.0.1", false, std::nullopt},
      {"127.20.0.9", false, std::nullopt},
      {"::1", false, std::nullopt},
      {"::ffff:127.0.0.1", false, std::nullopt},
      {"192.0.2.1", true, ip::make_address("192.0.2.1")},
      {"2001:db8::5", true, ip::make_address("2001:db8::5")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen ? c.listen : "none");
    std::optional<ip::address> listen;
    // A null row leaves listen empty, and the table expects the same result for it as for the two
    // wildcard addresses.
    if (c.listen) listen = ip::make_address(c.listen);
    EXPECT_EQ(adv::listens_on_loopback_only(listen), !c.announced);
    const auto wanted =
        adv::advertisement_request(network, "HOST-PC", "0a1b2c3d", 47800, 47800, listen);
    ASSERT_EQ(wanted.has_value(), c.announced);
    // A loopback row ends here, since there is no request to look into.
    if (!wanted) continue;
    EXPECT_EQ(wanted->address, c.address);
    EXPECT_EQ(adv::dns_sd_registration(*wanted).address, c.address);
  }
}

// Every name the settings accept (up to 63 characters, however many bytes) is announced:
// whole when it fits, else as the most whole characters DNS can carry.
TEST(Registration, ANameTheSettingsAcceptIsAnnouncedWithinTheByteLimits) {
  const std::string pieces[] = {"a", "\u00e9", "\u540d", "\U0001F600"};
  for (const auto& piece : pieces) {
    // Goes one past the 63 characters the settings accept; a refusal at any lower count fails the
    // test.
    for (int count = 1; count <= 64; ++count) {
      const auto name = repeat(piece, count);
      ferrun_core::settings::Settings settings;
      settings.network.device_name = name;
      if (!ferrun_core::settings::validate_settings(settings)) {
        EXPECT_EQ(count, 64) << "refused: " << name;
        continue;
      }
      SCOPED_TRACE(name);
      const auto reg = adv::dns_sd_registration(
          *adv::advertisement_request(settings.network, "HOST-PC", "0a1b2c3d", 47800, 47800));
      // Whole pieces that fit into room bytes, but never more than the name has. For the 3-byte
      // piece the label takes 63 / 3 = 21 of them, while the TXT string has room for 250 / 3 = 83,
      // so there the name stays whole.
      const auto fit = [&](std::size_t room) {
        return repeat(piece, static_cast<int>(std::min<std::size_t>(room / piece.size(), count)));
      };
      EXPECT_EQ(reg.instance, fit(adv::kMaxLabelBytes));
      EXPECT_EQ(reg.txt[1], "name=" + fit(adv::kMaxTxtStringBytes - 5));
      EXPECT_TRUE(adv::check_registration(reg).has_value());
    }
  }
}

TEST(Registration, CarriesCutNamesAndBothTypesWithQuic) {
  const adv::AdvertiseRequest request{"Living Room PC", "0a1b2c3d", 47800, 47801};
  const auto reg = adv::dns_sd_registration(request);
  EXPECT_EQ(reg.instance, "Living Room PC");
  EXPECT_EQ(reg.host_label, "living-room-pc");
  EXPECT_EQ(reg.txt,
            (std::vector<std::string>{"v=1", "name=Living Room PC", "quic=47801", "id=0a1b2c3d"}));
  // The two ports differ on purpose, so that swapping them between the TCP and UDP entries would
  // show.
  EXPECT_EQ(reg.services, (std::vector<adv::ServiceEntry>{{"_vorivoz._tcp.local.", 47800},
                                                          {"_vorivoz._udp.local.", 47801}}));
  EXPECT_TRUE(adv::check_registration(reg).has_value());
}

TEST(CheckRegistration, RefusesWhatDnsCannotCarry) {
  const auto good = adv::dns_sd_registration({"Den", "0a1b2c3d", 47800, std::nullopt});
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. Each one breaks a
    // single rule, such as "k=" plus 254 bytes, which makes 256 and is one over the TXT limit.
    void (*spoil)(adv::ServiceRegistration&);
  } cases[] = {
      {"instance over 63 bytes", [](adv::ServiceRegistration& r) { r.instance = repeat("a", 64); }},
      {"TXT string over 255 bytes",
       [](adv::ServiceRegistration& r) { r.txt.push_back("k=" + repeat("v", 254)); }},
      {"TXT key with a control byte",
       [](adv::ServiceRegistration& r) { r.txt.push_back("\x01=1"); }},
      {"empty TXT key", [](adv::ServiceRegistration& r) { r.txt.push_back("=1"); }},
      {"service type outside .local.",
       [](adv::ServiceRegistration& r) { r.services[0].type = "_vorivoz._tcp.example."; }},
      {"host label with a dot", [](adv::ServiceRegistration& r) { r.host_label = "a.b"; }},
  };
  // The untouched registration has to pass first, otherwise the refusals below would prove nothing
  // about the change made.
  ASSERT_TRUE(adv::check_registration(good).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps one spoiled field from causing the next refusal.
    auto reg = good;
    c.spoil(reg);
    EXPECT_FALSE(adv::check_registration(reg).has_value());
  }
}

}  // namespace

}  // namespace ferrun_server::advertise::request_test
