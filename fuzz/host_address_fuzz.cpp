// The host-address texts. The first byte picks the reading and the next two
// a port; the rest is the text, read as "host:port", as a host alone, and
// split as a typed "host[:port]". The readings are the engine's and
// pairing's rules and the C library's numeric one the media socket's tests
// use. Whatever parses prints as a text that every reading takes back as the
// same address (the scope is not printed), and the split keeps the host text
// as it was written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "base/host_address.h"
#include "fuzz_input.h"
#include "testing/address_text.h"

namespace {

using namespace kestrolan;
using fuzz::FuzzInput;

enum class Reading : std::uint8_t { Engine, Pairing, System };
constexpr Reading kReadings[] = {Reading::Engine, Reading::Pairing, Reading::System};

std::expected<HostAddress, KestrolanError> read_host(std::string_view host, std::uint16_t port, Reading reading) {
    switch (reading) {
        case Reading::Engine: return parse_host(host, port, AddressRule::Engine);
        case Reading::Pairing: return parse_host(host, port, AddressRule::Pairing);
        case Reading::System: return testing::parse_system_host(host, port);
    }
    std::abort();
}

std::expected<HostAddress, KestrolanError> read_host_port(std::string_view text, Reading reading) {
    switch (reading) {
        case Reading::Engine: return testing::parse_host_address(text, AddressRule::Engine);
        case Reading::Pairing: return testing::parse_host_address(text, AddressRule::Pairing);
        case Reading::System: return testing::parse_system_address(text);
    }
    std::abort();
}

void check_printed(const HostAddress& address) {
    HostAddress printed = address;
    printed.scope_id = 0;
    for (const Reading reading : kReadings) {
        const auto again = read_host_port(address.to_string(), reading);
        if (!again || *again != printed) std::abort();
    }
    socklen_t length = 0;
    (void)address.to_sockaddr(length);
    if (length != (address.is_v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in))) std::abort();
}

void check_split(std::string_view text, std::uint16_t port) {
    using Port = HostPortText::Port;
    const HostPortText split = split_host_port(text);
    if (split.host.data() != text.data() || split.host.size() > text.size()) std::abort();
    if ((split.host.size() == text.size()) != (split.kind == Port::None)) std::abort();
    if (split.kind != Port::Given && split.port != 0) std::abort();
    // The host with a port written after it gives back the host and the port.
    const std::string with_port = std::string(split.host) + ":" + std::to_string(port);
    const HostPortText again = split_host_port(with_port);
    if (again.host != split.host || again.kind != Port::Given || again.port != port) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const Reading reading = kReadings[in.byte() % 3];
    const std::uint16_t port = in.u16();
    const auto bytes = in.rest();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    if (const auto address = read_host_port(text, reading)) check_printed(*address);

    if (const auto address = read_host(text, port, reading)) {
        if (address->port != port) std::abort();
        check_printed(*address);
        const auto joined = read_host_port(std::string(text) + ":" + std::to_string(port), reading);
        if (!joined || *joined != *address) std::abort();
    }

    check_split(text, port);
    return 0;
}
