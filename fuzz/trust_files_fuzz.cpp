// The desktop client's stored files. The first byte picks one:
//   0 the known-hosts text
//   1 the settings text
//   2 known hosts and settings built from the input's bytes, then written
// A text that reads is written and read back as the same value. Whatever
// the program writes reads back, and its written form is then fixed (texts
// that are not UTF-8 are written with replacement characters, so the value
// itself may change once).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "fuzz_input.h"
#include "trust/known_hosts.h"

namespace {

using namespace kestrolan::desktop::trust;
using kestrolan::desktop::config::parse_settings;
using kestrolan::desktop::config::Settings;
using kestrolan::desktop::config::write_settings;
using kestrolan::fuzz::FuzzInput;

std::string text_from(FuzzInput& in) {
    const auto bytes = in.take(in.byte());
    return {bytes.begin(), bytes.end()};
}

void known_hosts_text(std::string_view text) {
    const auto hosts = parse_known_hosts(text);
    if (!hosts) return;
    const auto again = parse_known_hosts(write_known_hosts(*hosts));
    if (!again || *again != *hosts) std::abort();
}

void settings_text(std::string_view text) {
    const auto settings = parse_settings(text);
    if (!settings) return;
    const auto again = parse_settings(write_settings(*settings));
    if (!again || *again != *settings) std::abort();
}

void written(FuzzInput& in) {
    KnownHosts hosts;
    for (std::uint8_t count = in.byte() % 4; count > 0; --count) {
        KnownHost host;
        host.name = text_from(in);
        host.addr = text_from(in);
        host.port = in.u16();
        host.fp_hex = text_from(in);
        host.paired = (in.byte() & 1) != 0;
        hosts.upsert(std::move(host));
    }
    const std::string hosts_text = write_known_hosts(hosts);
    const auto hosts_back = parse_known_hosts(hosts_text);
    if (!hosts_back || hosts_back->hosts.size() != hosts.hosts.size()) std::abort();
    if (write_known_hosts(*hosts_back) != hosts_text) std::abort();

    Settings settings;
    settings.width = in.u32();
    settings.height = in.u32();
    settings.refresh_hz = in.u32();
    settings.bitrate_kbps = in.u32();
    settings.gamepad = text_from(in);
    settings.compositor = text_from(in);
    const std::uint8_t flags = in.byte();
    settings.inhibit_shortcuts = (flags & 1) != 0;
    settings.mic_enabled = (flags & 2) != 0;
    const std::string settings_written = write_settings(settings);
    const auto settings_back = parse_settings(settings_written);
    if (!settings_back || write_settings(*settings_back) != settings_written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::uint8_t pick = in.byte() % 3;
    if (pick == 2) {
        written(in);
        return 0;
    }
    const auto bytes = in.rest();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (pick == 0)
        known_hosts_text(text);
    else
        settings_text(text);
    return 0;
}
