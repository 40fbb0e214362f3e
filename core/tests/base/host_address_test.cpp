/*
 * Pins how address texts are read, from the strict "host:port" parser to the looser rules of the
 * individual callers. The first tests cover literals that parse_host_address takes or refuses,
 * then the joining of a host with a separate port, then the split of a text at its port. The last
 * test runs one table of forms through four routes, so a change to a shared parser shows which
 * caller it affects. A refusal is expected to be the same InvalidArg("host:port") wherever the
 * error is checked.
 */
#include "base/host_address.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/address_text.h"

namespace kestrolan {
namespace {

// `canonical` is what to_string gives back, which may differ from the input: zero groups are
// compressed and the scope is left out. That is why `scope` has a field of its own.
struct Accepted {
    std::string text;
    std::string canonical;
    bool v6;
    std::uint32_t scope;
};

TEST(HostAddressTest, AcceptedLiterals) {
    // "[fe80::1%2]:9777" prints as "[fe80::1]:9777" and keeps the 2 in scope_id alone. An
    // IPv4-mapped address stays IPv6 and is not turned into its IPv4 form.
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
        const auto address = testing::parse_host_address(c.text);
        // The message is evaluated only on failure, which is when error() may be read; stopping
        // here also keeps the lines below from reading an address that is not there.
        ASSERT_TRUE(address) << address.error().debug_string();
        EXPECT_EQ(address->to_string(), c.canonical);
        EXPECT_EQ(address->is_v6, c.v6);
        EXPECT_EQ(address->scope_id, c.scope);
    }
}

TEST(HostAddressTest, RefusedTextsAreInvalidArgHostPort) {
    // Near misses of the accepted forms. IPv6 needs its brackets, since in "fe80::1:9777" the port
    // could be one more group. A scope must be a number that fits 32 bits, so "%eth0" and
    // "%99999999999" both fail. The signed port "+80" is refused here, although split_host_port
    // takes a single plus.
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
        const auto address = testing::parse_host_address(text);
        ASSERT_FALSE(address);
        EXPECT_EQ(address.error().debug_string(), R"(InvalidArg("host:port"))");
    }
}

TEST(HostAddressTest, HostThatAlreadyCarriesAPortIsRefused) {
    // The port argument does not replace one in the text: a host that has its own port is an
    // error, even when the two are equal.
    EXPECT_FALSE(parse_host("192.168.1.20:9777", 9777));
    const auto joined = parse_host("192.168.1.20", 9777);
    ASSERT_TRUE(joined);
    // with_port swaps the 9777 for 47000 and leaves the host part as it was.
    EXPECT_EQ(joined->with_port(47000).to_string(), "192.168.1.20:47000");
}

// The one split of "host[:port]" that the typed entry and the command line
// share: where it cuts, and which of the three it found.
TEST(SplitHostPort, TellsNoPortAPortAndABadPortApart) {
    using Port = HostPortText::Port;
    // `port` is 0 for None and for Bad, but also for a given ":0", so a caller must look at `kind`
    // before using it.
    struct Case {
        std::string_view text;
        std::string_view host;
        Port kind;
        std::uint16_t port;
    };
    // The cut is at the last colon, with no regard for IPv6: "fe80::1" gives host "fe80:" and port
    // 1, and "a:1:x" gives "a:1" with a bad port. One leading plus and extra zeros are allowed, as
    // the limit is on the value (65535) and not on the number of digits. The host is filled in
    // even when the port is bad.
    const Case cases[] = {
        {"192.168.1.5", "192.168.1.5", Port::None, 0},
        {"", "", Port::None, 0},
        {"192.168.1.5:47998", "192.168.1.5", Port::Given, 47998},
        {"192.168.1.5:+5000", "192.168.1.5", Port::Given, 5000},
        {"192.168.1.5:0", "192.168.1.5", Port::Given, 0},
        {"192.168.1.5:0080", "192.168.1.5", Port::Given, 80},
        {"192.168.1.5:000009777", "192.168.1.5", Port::Given, 9777},
        {"192.168.1.5:65535", "192.168.1.5", Port::Given, 65535},
        {"[fe80::1]:9000", "[fe80::1]", Port::Given, 9000},
        {"fe80::1", "fe80:", Port::Given, 1},
        {":5", "", Port::Given, 5},
        {"192.168.1.5:", "192.168.1.5", Port::Bad, 0},
        {"192.168.1.5:+", "192.168.1.5", Port::Bad, 0},
        {"192.168.1.5:++1", "192.168.1.5", Port::Bad, 0},
        {"192.168.1.5:-1", "192.168.1.5", Port::Bad, 0},
        {"192.168.1.5: 80", "192.168.1.5", Port::Bad, 0},
        {"192.168.1.5:80 ", "192.168.1.5", Port::Bad, 0},
        {"192.168.1.5:abc", "192.168.1.5", Port::Bad, 0},
        {"192.168.1.5:65536", "192.168.1.5", Port::Bad, 0},
        {"192.168.1.5:99999999999999999999", "192.168.1.5", Port::Bad, 0},
        {"a:1:x", "a:1", Port::Bad, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const HostPortText split = split_host_port(c.text);
        EXPECT_EQ(split.host, c.host);
        EXPECT_EQ(split.kind, c.kind);
        EXPECT_EQ(split.port, c.port);
    }
}

using namespace std::string_view_literals;

// Every form as each caller has always read it: "-" refused, otherwise the
// address as a.b.c.d:port or [v6]:port. The callers disagree, and go on
// disagreeing, on ports in the text, leading zeros, bare IPv6 and scopes.
struct FormRow {
    // A view with a length, so that a form can hold a NUL byte in its middle; such rows need the
    // sv suffix, or the text would end at the NUL.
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

// Turns a result into a table cell. A refusal becomes "-" and must also carry the expected error;
// a wrong one is recorded as a failure without ending the row.
std::string shown(const std::expected<HostAddress, KestrolanError>& address) {
    if (address) return address->to_string();
    EXPECT_EQ(address.error(), KestrolanError::invalid_arg("host:port"));
    return "-";
}

// Command line: `--connect form`, split, then handed to pairing. Connect
// and pair: `form` as the host text, with the row's port. Transport: `form`
// as the bind or peer text of the media socket.
TEST(HostAddressForms, EachCallerKeepsItsRule) {
    for (const auto& row : kForms) {
        // PrintToString quotes and escapes the form, so an empty one or one with a NUL stays
        // readable in the trace.
        SCOPED_TRACE(::testing::PrintToString(std::string(row.form)) + " port " + std::to_string(row.port));
        const auto split = split_host_port(row.form);
        const std::uint16_t port = split.kind == HostPortText::Port::Given ? split.port : 9777;
        EXPECT_EQ(shown(parse_host(split.host, port, AddressRule::Pairing)), row.command_line) << "command line";
        // This call and the next get the whole form, so a port inside it makes them refuse. They
        // differ by rule: "[fe80::1%lo]" passes under Pairing and fails under Engine.
        EXPECT_EQ(shown(parse_host(row.form, row.port, AddressRule::Engine)), row.connect) << "connect";
        EXPECT_EQ(shown(parse_host(row.form, row.port, AddressRule::Pairing)), row.pair) << "pair";
        EXPECT_EQ(shown(testing::parse_system_address(row.form)), row.transport) << "transport";
    }
}

}  // namespace
}  // namespace kestrolan
