// The host-address texts. The first byte picks the rule and the next two a
// port; the rest is the text, read as "host:port", as a host alone, and as
// the command line's "host[:port]". Whatever parses prints as a text that
// every rule reads back as the same address (the scope is not printed), and
// the command line's split keeps the host text as it was written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/host_address.h"
#include "fuzz_input.h"

namespace {

using namespace kestrolan;
using fuzz::FuzzInput;

constexpr AddressRule kRules[] = {AddressRule::Engine, AddressRule::Pairing, AddressRule::System};

void check_printed(const HostAddress& address) {
    HostAddress printed = address;
    printed.scope_id = 0;
    for (const AddressRule rule : kRules) {
        const auto again = parse_host_address(address.to_string(), rule);
        if (!again || *again != printed) std::abort();
    }
    socklen_t length = 0;
    (void)address.to_sockaddr(length);
    if (length != (address.is_v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in))) std::abort();
}

void check_split(std::string_view text, std::uint16_t default_port) {
    const HostAndPort split = split_host_port(text, default_port);
    if (split.host.data() != text.data() || split.host.size() > text.size()) std::abort();
    if (split.host.size() == text.size() && split.port != default_port) std::abort();
    const std::string with_port = std::string(split.host) + ":" + std::to_string(default_port ^ 1);
    const HostAndPort again = split_host_port(with_port, default_port);
    if (again.host != split.host || again.port != (default_port ^ 1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const AddressRule rule = kRules[in.byte() % 3];
    const std::uint16_t port = in.u16();
    const auto bytes = in.rest();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    if (const auto address = parse_host_address(text, rule)) check_printed(*address);

    if (const auto address = parse_host(text, port, rule)) {
        if (address->port != port) std::abort();
        check_printed(*address);
        const auto joined = parse_host_address(std::string(text) + ":" + std::to_string(port), rule);
        if (!joined || *joined != *address) std::abort();
    }

    check_split(text, port);
    return 0;
}
