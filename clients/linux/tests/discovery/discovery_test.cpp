/*
 * Checks how discovery turns a resolved mDNS instance into a host entry, step by step and without
 * a daemon. Raw TXT strings are split into properties, addresses are written as text, and both
 * meet in host_from_resolved, which picks values or fallbacks. The last test runs the real browser
 * against an unreachable D-Bus address, so it changes the process environment while it runs.
 */
#include "discovery/discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace kestrolan::desktop::discovery {
namespace {

const std::string kFullName = "Office PC._kestrolan._udp.local.";
const std::string kFp = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Packs 16-bit groups in network order, high byte first, so 0xfe80 becomes the bytes fe, 80. Pass
// at most eight groups, as nothing checks the bound; with fewer, the bytes at the end stay zero.
std::array<std::uint8_t, 16> v6(std::initializer_list<std::uint16_t> groups) {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t i = 0;
    for (auto g : groups) {
        bytes[i++] = static_cast<std::uint8_t>(g >> 8);
        bytes[i++] = static_cast<std::uint8_t>(g & 0xff);
    }
    return bytes;
}

struct AddressCase {
    const char* label;
    ResolvedAddress address;
    std::string text;
};

TEST(AddressText, WritesIpv4DottedAndIpv6InCanonicalForm) {
    // The link-local cases sit on both sides of the fe80::/10 edge: 0xfebf still shares the first
    // ten bits of 0xfe80, 0xfec0 does not and so gets no interface suffix. The zero-run cases fix
    // where "::" goes: in 2001:0:0:1:0:0:0:1 the run of three beats the run of two, giving
    // 2001:0:0:1::1, while two equal runs shorten the first.
    const AddressCase cases[] = {
        {"ipv4", ResolvedAddress::v4({192, 168, 1, 20}), "192.168.1.20"},
        {"ipv4 zeros", ResolvedAddress::v4({0, 0, 0, 0}), "0.0.0.0"},
        {"link-local on wlan0", ResolvedAddress::v6(v6({0xfe80, 0, 0, 0, 0x1c2a, 0x3bff, 0xfe4d, 0x5e6f}), 3, "wlan0"),
         "fe80::1c2a:3bff:fe4d:5e6f%wlan0"},
        {"link-local without interface", ResolvedAddress::v6(v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 0, ""), "fe80::1"},
        {"top of fe80::/10 is link-local", ResolvedAddress::v6(v6({0xfebf, 0, 0, 0, 0, 0, 0, 1}), 2, "eth0"),
         "febf::1%eth0"},
        {"fec0 is not link-local", ResolvedAddress::v6(v6({0xfec0, 0, 0, 0, 0, 0, 0, 1}), 2, "eth0"), "fec0::1"},
        {"global keeps no suffix", ResolvedAddress::v6(v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x42}), 3, "wlan0"),
         "2001:db8::42"},
        {"loopback", ResolvedAddress::v6(v6({0, 0, 0, 0, 0, 0, 0, 1})), "::1"},
        {"unspecified", ResolvedAddress::v6(v6({0, 0, 0, 0, 0, 0, 0, 0})), "::"},
        {"single zero group stays", ResolvedAddress::v6(v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1})), "2001:db8:0:1:1:1:1:1"},
        {"longest run wins", ResolvedAddress::v6(v6({0x2001, 0, 0, 1, 0, 0, 0, 1})), "2001:0:0:1::1"},
        {"first of equal runs", ResolvedAddress::v6(v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1})), "2001:db8::1:0:0:1"},
        {"trailing run", ResolvedAddress::v6(v6({0x2001, 0xdb8, 0xabcd, 0, 0, 0, 0, 0})), "2001:db8:abcd::"},
        {"upper digits written lower", ResolvedAddress::v6(v6({0x2001, 0xDB8, 0xABCD, 0xEF, 1, 2, 3, 4})),
         "2001:db8:abcd:ef:1:2:3:4"},
    };
    for (const auto& c : cases) EXPECT_EQ(address_text(c.address), c.text) << c.label;
}

struct HostCase {
    const char* label;
    std::vector<TxtProperty> txt;
    // Expected results; when no usable id is sent, the id is the instance's full name and the
    // other two are empty.
    std::string id, fp, pair;
};

TEST(HostFromResolved, TakesTxtValuesOrFallsBack) {
    // Neither 0xff nor 0xfe can occur in UTF-8, so the value is invalid from its first byte.
    const std::string bad_utf8 = "\xff\xfe";
    const HostCase cases[] = {
        {"all keys", {{"id", "host-1"}, {"fp", kFp}, {"pair", "optional"}}, "host-1", kFp, "optional"},
        {"no txt", {}, kFullName, "", ""},
        {"empty id counts as absent", {{"id", ""}, {"pair", "required"}}, kFullName, "", "required"},
        {"valueless keys", {{"id", std::nullopt}, {"fp", std::nullopt}, {"pair", std::nullopt}}, kFullName, "", ""},
        {"values that are not UTF-8", {{"id", bad_utf8}, {"fp", bad_utf8}, {"pair", bad_utf8}}, kFullName, "", ""},
        {"values taken unchecked", {{"fp", "not-hex"}, {"pair", "whatever"}}, kFullName, "not-hex", "whatever"},
        {"first occurrence counts", {{"id", "first"}, {"id", "second"}}, "first", "", ""},
        {"keys ignore ASCII case", {{"ID", "upper"}, {"Fp", "x"}}, "upper", "x", ""},
        {"unknown keys ignored", {{"txtvers", "1"}, {"idx", "no"}}, kFullName, "", ""},
    };
    for (const auto& c : cases) {
        ResolvedInstance instance{kFullName, 47998, {ResolvedAddress::v4({10, 0, 0, 7})}, c.txt};
        auto host = host_from_resolved(instance);
        ASSERT_TRUE(host) << c.label;
        EXPECT_EQ(*host, (DiscoveredHost{c.id, "Office PC", "10.0.0.7", 47998, c.fp, c.pair})) << c.label;
    }
}

// The cut is at the first point, not at the service type, so a label with a point in it is
// shortened: "My.Rig" gives "My". The id keeps the whole name, which still tells such hosts apart.
TEST(HostFromResolved, NameIsTheFullNameUpToItsFirstPoint) {
    const std::pair<std::string, std::string> cases[] = {
        {"Office PC._kestrolan._udp.local.", "Office PC"},
        {"no-point-at-all", "no-point-at-all"},
        {"My.Rig._kestrolan._udp.local.", "My"},
        {"._kestrolan._udp.local.", ""},
    };
    for (const auto& [full, name] : cases) {
        auto host = host_from_resolved({full, 1, {ResolvedAddress::v4({1, 2, 3, 4})}, {}});
        ASSERT_TRUE(host);
        EXPECT_EQ(host->name, name) << full;
        EXPECT_EQ(host->id, full);
    }
}

TEST(HostFromResolved, UsesTheFirstAddressAndNeedsOne) {
    // An id does not make up for a missing address: without one there is no host at all.
    EXPECT_FALSE(host_from_resolved({kFullName, 1, {}, {{"id", "x"}}}));

    // List order decides, not address family: the IPv6 address comes first and wins over the IPv4
    // one.
    auto host = host_from_resolved(
        {kFullName,
         9777,
         {ResolvedAddress::v6(v6({0xfe80, 0, 0, 0, 0, 0, 0, 5}), 4, "wlan0"), ResolvedAddress::v4({192, 168, 0, 9})},
         {}});
    ASSERT_TRUE(host);
    EXPECT_EQ(host->addr, "fe80::5%wlan0");
    EXPECT_EQ(host->port, 9777);
}

struct TxtCase {
    const char* label;
    std::string text;  // one TXT string, as it came off the wire
    std::string key;
    // No value means the string had no equals sign; an empty value means nothing followed it. "fp"
    // and "pair=" must stay distinct here, though host_from_resolved treats an absent and an empty
    // id alike.
    std::optional<std::string> value;
};

TEST(TxtProperties, SplitsEachStringAtItsFirstEquals) {
    const TxtCase cases[] = {
        {"key and value", "id=host-1", "id", "host-1"},
        {"key alone", "fp", "fp", std::nullopt},
        {"empty value", "pair=", "pair", ""},
        {"equals in the value", "a=b=c", "a", "b=c"},
        {"empty key", "=x", "", "x"},
        {"value bytes kept as sent", std::string("k=\0\xff", 4), "k", std::string("\0\xff", 2)},
    };
    for (const auto& c : cases) {
        // The length is passed explicitly because one case holds a zero byte, where a C string
        // would end.
        AvahiStringList* list = avahi_string_list_add_arbitrary(
            nullptr, reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size());
        const auto properties = txt_properties(list);
        // The list is freed before the checks, so the properties must own their bytes rather than
        // point into it.
        avahi_string_list_free(list);
        ASSERT_EQ(properties.size(), 1u) << c.label;
        EXPECT_EQ(properties[0].key, c.key) << c.label;
        EXPECT_EQ(properties[0].value, c.value) << c.label;
    }
    EXPECT_TRUE(txt_properties(nullptr).empty());
}

// Without a reachable daemon the browser reports once and closes the queue
// without a single host.
TEST(Browse, WithoutDaemonWarnsOnceAndClosesTheQueue) {
    const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied because setenv may invalidate the pointer getenv returned; from here on that pointer
    // only tells whether the variable was set.
    const std::string saved_value = saved ? saved : "";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kestrolan-test-bus", 1);
    // Capture starts before the browser does, so that a warning logged at once is not missed.
    testing::LogCapture capture("warn");

    auto hosts = browse();
    auto first = hosts.recv_timeout(kestrolan::testing::kHangGuard);
    ASSERT_FALSE(first);
    // A timeout would also yield no host; only Closed shows that the browser gave up and dropped
    // its sender.
    EXPECT_EQ(first.error(), RecvError::Closed);

    EXPECT_EQ(capture.count("mDNS daemon failed — discovery disabled"), 1u);
    EXPECT_EQ(capture.count("kestrolan_client::discovery"), 1u);
    EXPECT_EQ(capture.count("error="), 1u);
    // With a single line captured, the message, the log target and the error field counted above
    // all belong to the same warning.
    EXPECT_EQ(capture.lines().size(), 1u);

    if (saved) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_value.c_str(), 1);
    } else {
        // A variable that was unset is removed again, since setting it to an empty string would
        // leave it defined.
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

}  // namespace
}  // namespace kestrolan::desktop::discovery
