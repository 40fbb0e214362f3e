/*
 * Tables of literals go through parse_host_address: accepted ones must print back in canonical
 * form with the right family and scope, and refused ones must yield one fixed error. A last test
 * covers parse_host_and_port, where host and port come apart.
 */
#include "engine/host_address.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrolan::engine {
namespace {

struct Accepted {
    std::string text;
    std::string canonical;
    bool v6;
    // Held apart from the canonical text: [fe80::1%2]:9777 gives scope 2 and prints as
    // [fe80::1]:9777.
    std::uint32_t scope;
};

TEST(HostAddressTest, AcceptedLiterals) {
    const Accepted cases[] = {
        {"192.168.1.20:9777", "192.168.1.20:9777", false, 0},
        {"0.0.0.0:0", "0.0.0.0:0", false, 0},
        {"255.255.255.255:65535", "255.255.255.255:65535", false, 0},
        {"10.0.100.1:47998", "10.0.100.1:47998", false, 0},
        {"[::1]:5000", "[::1]:5000", true, 0},
        {"[fe80::1%2]:9777", "[fe80::1]:9777", true, 2},
        {"[::ffff:192.0.2.1]:1", "[::ffff:192.0.2.1]:1", true, 0},
        {"[2001:db8:0:0:0:0:0:1]:80", "[2001:db8::1]:80", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = parse_host_address(c.text);
        // Fatal, since the lines below dereference the result.
        ASSERT_TRUE(address) << address.error().debug_string();
        EXPECT_EQ(address->to_string(), c.canonical);
        EXPECT_EQ(address->is_v6, c.v6);
        EXPECT_EQ(address->scope_id, c.scope);
    }
}

TEST(HostAddressTest, RefusedTextsAreInvalidArgHostPort) {
    const char* cases[] = {
        "localhost:9777",
        "example.com:1",
        "fe80::1:9777",
        "::1:5000",
        "[fe80::1%eth0]:9777",
        "192.168.01.20:9777",
        "192.168.1.20",
        "192.168.1:9777",
        "192.168.1.20.5:9777",
        "256.1.1.1:80",
        "192.168.1.20:65536",
        "192.168.1.20:-1",
        "192.168.1.20:",
        ":80",
        "",
        "192.168.1.20:9777:9777",
        "[::1]",
        "[::1:80",
        "::1]:80",
        " 1.2.3.4:80",
        "1.2.3.4:+80",
        "[]:80",
        "[fe80::1%]:80",
        "[fe80::1%99999999999]:80",
        "1.2.3.4 :80",
        "1..3.4:80",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        const auto address = parse_host_address(text);
        ASSERT_FALSE(address);
        // The same error whether the host, the brackets, the scope or the port is at fault, so
        // callers cannot tell these apart by it.
        EXPECT_EQ(address.error().debug_string(), R"(InvalidArg("host:port"))");
    }
}

TEST(HostAddressTest, HostThatAlreadyCarriesAPortIsRefused) {
    // The port is a separate argument, so a host text with its own is refused even when both are
    // 9777.
    EXPECT_FALSE(parse_host_and_port("192.168.1.20:9777", 9777));
    const auto joined = parse_host_and_port("192.168.1.20", 9777);
    ASSERT_TRUE(joined);
    // The new port replaces the 9777 given at parsing; the host stays.
    EXPECT_EQ(joined->with_port(47000), "192.168.1.20:47000");
}

}  // namespace
}  // namespace kestrolan::engine
