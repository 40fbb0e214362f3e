// A resolved mDNS instance as the browser hands it on. The first byte picks
// the address kind (IPv4, IPv6, link-local IPv6 on a named interface); then
// come the address bytes, the port, the instance's full name and interface
// name (each a length byte and that many bytes), and the rest is the TXT
// record's wire form. The host made of them carries only UTF-8 TXT values,
// its name is the full name up to the first point, and its address text
// reads back as the same address.
#include <avahi-common/strlst.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/host_address.h"
#include "base/text.h"
#include "discovery/discovery.h"
#include "fuzz_input.h"

namespace {

using namespace kestrolan;
using namespace kestrolan::desktop::discovery;
using fuzz::FuzzInput;

std::string text_from(FuzzInput& in) {
    const auto bytes = in.take(in.byte());
    return {bytes.begin(), bytes.end()};
}

ResolvedAddress address_from(FuzzInput& in, std::uint8_t kind) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < (kind == 0 ? 4u : 16u); ++i) bytes[i] = in.byte();
    if (kind == 0) return ResolvedAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]});
    if (kind == 1) return ResolvedAddress::v6(bytes);
    bytes[0] = 0xfe;
    bytes[1] = static_cast<std::uint8_t>(0x80 | (bytes[1] & 0x3f));
    return ResolvedAddress::v6(bytes, in.u32() | 1, text_from(in));
}

void check_address(const ResolvedAddress& address, const std::string& text, std::uint16_t port) {
    const bool v4 = address.family == ResolvedAddress::Family::V4;
    // A link-local address's interface name is any text; Pairing's rule
    // reads whatever follows "%" as a scope.
    const bool scoped = text.find('%') != std::string::npos;
    const auto parsed = v4 ? parse_host(text, port)
                           : parse_host("[" + text + "]", port, scoped ? AddressRule::Pairing : AddressRule::Engine);
    if (!parsed || parsed->is_v6 == v4) std::abort();
    const std::size_t size = v4 ? 4 : 16;
    for (std::size_t i = 0; i < size; ++i)
        if (parsed->bytes[i] != address.bytes[i]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::uint8_t pick = in.byte();
    ResolvedInstance instance;
    if ((pick & 4) == 0) instance.addresses.push_back(address_from(in, static_cast<std::uint8_t>(pick % 3)));
    instance.port = in.u16();
    instance.full_name = text_from(in);
    const auto record = in.rest();
    AvahiStringList* txt = nullptr;
    if (avahi_string_list_parse(record.data(), record.size(), &txt) != 0) return 0;
    instance.txt = txt_properties(txt);
    avahi_string_list_free(txt);

    const auto host = host_from_resolved(instance);
    if (host.has_value() == instance.addresses.empty()) std::abort();
    if (!host) return 0;
    if (host->name != instance.full_name.substr(0, instance.full_name.find('.'))) std::abort();
    if (host->id.empty() && !instance.full_name.empty()) std::abort();
    if (!is_valid_utf8(host->fp) || !is_valid_utf8(host->pair)) std::abort();
    if (host->port != instance.port) std::abort();
    check_address(instance.addresses.front(), host->addr, host->port);
    return 0;
}
