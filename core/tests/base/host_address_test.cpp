#include "base/host_address.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrolan {
namespace {

struct Accepted {
    std::string text;
    std::string canonical;
    bool v6;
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
        EXPECT_EQ(address.error().debug_string(), R"(InvalidArg("host:port"))");
    }
}

TEST(HostAddressTest, HostThatAlreadyCarriesAPortIsRefused) {
    EXPECT_FALSE(parse_host_and_port("192.168.1.20:9777", 9777));
    const auto joined = parse_host_and_port("192.168.1.20", 9777);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->with_port(47000), "192.168.1.20:47000");
}

}  // namespace
}  // namespace kestrolan

// ---- one table: every form as each caller reads it, through each entry point

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "media/udp.h"
#include "quic/identity.h"
#include "quic/pairing.h"

namespace kestrolan {
namespace {

using namespace std::string_view_literals;

// "-" refused; otherwise the address as a.b.c.d:port or [v6]:port.
struct FormRow {
    std::string_view form;
    std::uint16_t port;  // what connect and pair are given with the form as their host
    const char* command_line;
    const char* connect;
    const char* pair;
    const char* transport;
};

const FormRow kForms[] = {
    // form                      port   command line          connect               pair                  transport
    {"192.168.1.5", 9777, "192.168.1.5:9777", "192.168.1.5:9777", "192.168.1.5:9777", "-"},
    {"192.168.1.5", 0, "192.168.1.5:9777", "192.168.1.5:0", "192.168.1.5:0", "-"},
    {"192.168.1.5:47998", 9777, "192.168.1.5:47998", "-", "-", "192.168.1.5:47998"},
    {"192.168.1.5:0", 9777, "192.168.1.5:0", "-", "-", "192.168.1.5:0"},
    {"192.168.1.5:0080", 9777, "192.168.1.5:80", "-", "-", "192.168.1.5:80"},
    {"192.168.1.5:+5000", 9777, "192.168.1.5:5000", "-", "-", "-"},
    {"192.168.1.5:65535", 9777, "192.168.1.5:65535", "-", "-", "192.168.1.5:65535"},
    {"192.168.1.5:65536", 9777, "192.168.1.5:9777", "-", "-", "-"},
    {"192.168.1.5:70000", 9777, "192.168.1.5:9777", "-", "-", "-"},
    {"192.168.1.5:-1", 9777, "192.168.1.5:9777", "-", "-", "-"},
    {"192.168.1.5:000009777", 9777, "192.168.1.5:9777", "-", "-", "192.168.1.5:9777"},
    {"192.168.01.5", 9777, "-", "-", "-", "-"},
    {"192.168.1", 9777, "-", "-", "-", "-"},
    {"192.168.1.5.6", 9777, "-", "-", "-", "-"},
    {"256.1.1.1", 9777, "-", "-", "-", "-"},
    {"[192.168.1.5]:9", 9777, "-", "-", "-", "192.168.1.5:9"},
    {"010.0.0.1:9", 9777, "-", "-", "-", "8.0.0.1:9"},
    {"127.1:9", 9777, "-", "-", "-", "127.0.0.1:9"},
    {"1.2.3.4\0junk"sv, 9777, "1.2.3.4:9777", "-", "1.2.3.4:9777", "-"},
    {"[fe80::1]:9777", 9777, "[fe80::1]:9777", "-", "-", "[fe80::1]:9777"},
    {"[::1]:5000", 9777, "[::1]:5000", "-", "-", "[::1]:5000"},
    {"[::1]", 9777, "-", "[::1]:9777", "[::1]:9777", "-"},
    {"[::1\0junk]"sv, 9777, "-", "[::1]:9777", "[::1]:9777", "-"},
    {"[::ffff:192.0.2.1]", 9777, "-", "[::ffff:192.0.2.1]:9777", "[::ffff:192.0.2.1]:9777", "-"},
    {"::1", 9777, "-", "-", "-", "-"},
    {"::1:5000", 9777, "-", "-", "-", "[::1]:5000"},
    {"fe80::1%2", 9777, "-", "-", "-", "-"},
    {"[fe80::1%2]", 9777, "-", "[fe80::1]:9777", "[fe80::1]:9777", "-"},
    {"[fe80::1%2]:9777", 9777, "[fe80::1]:9777", "-", "-", "[fe80::1]:9777"},
    {"[fe80::1%lo]", 9777, "-", "-", "[fe80::1]:9777", "-"},
    {"[fe80::1%lo]:9777", 9777, "[fe80::1]:9777", "-", "-", "[fe80::1]:9777"},
    {"[fe80::1%nosuch0]:9777", 9777, "[fe80::1]:9777", "-", "-", "-"},
    {"[::1%lo]:9777", 9777, "[::1]:9777", "-", "-", "-"},
    {"[fe80::1%]", 9777, "-", "-", "[fe80::1]:9777", "-"},
    {"", 9777, "-", "-", "-", "-"},
    {":5", 9777, "-", "-", "-", "-"},
    {"h:", 9777, "-", "-", "-", "-"},
    {"h:abc", 9777, "-", "-", "-", "-"},
    {"host.name:9777", 9777, "-", "-", "-", "-"},
    {"host.name", 9777, "-", "-", "-", "-"},
};

const ClientIdentity& identity() {
    static const ClientIdentity id = quic::generate_identity().value();
    return id;
}

// Pairing with no time at all: refused texts fail before the deadline starts.
bool pair_accepts(std::string_view host, std::uint16_t port) {
    auto r = quic::pair(host, port, identity(), "1234", "x", {.timeout = std::chrono::milliseconds(0)});
    EXPECT_FALSE(r);
    if (!r && r.error() == KestrolanError::invalid_arg("host:port")) return false;
    EXPECT_EQ(r.error(), KestrolanError::timeout());
    return true;
}

std::string peer_of(const UdpTransport& t) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getpeername(t.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

bool transport_refuses(const std::expected<UdpTransport, IoError>& t) {
    return !t && t.error() == IoError::with_message(IoKind::InvalidInput, "invalid socket address");
}

TEST(HostAddressForms, EachCallerKeepsItsRule) {
    for (const auto& row : kForms) {
        SCOPED_TRACE(::testing::PrintToString(std::string(row.form)) + " port " + std::to_string(row.port));
        const std::string_view refused = "-";

        const auto split = split_host_port(row.form, 9777);
        const bool cmd_ok = pair_accepts(split.host, split.port);
        EXPECT_EQ(cmd_ok, row.command_line != refused) << "command line";
        if (cmd_ok) EXPECT_TRUE(std::string_view(row.command_line).ends_with(":" + std::to_string(split.port)));

        const auto engine = parse_host_and_port(row.form, row.port);
        EXPECT_EQ(engine ? engine->to_string() : "-", row.connect) << "connect";
        if (!engine) EXPECT_EQ(engine.error(), KestrolanError::invalid_arg("host:port"));

        EXPECT_EQ(pair_accepts(row.form, row.port), row.pair != refused) << "pair";

        auto as_peer = UdpTransport::connect("0.0.0.0:0", row.form);
        EXPECT_EQ(transport_refuses(as_peer), row.transport == refused) << "transport peer";
        if (as_peer) EXPECT_EQ(peer_of(*as_peer), row.transport) << "transport peer";
        auto as_bind = UdpTransport::connect(row.form, "127.0.0.1:9");
        EXPECT_EQ(transport_refuses(as_bind), row.transport == refused) << "transport bind";
    }
}

}  // namespace
}  // namespace kestrolan
