/*
 * Finds option values by scanning the arguments and, on top of that, runs a whole pairing from the
 * terminal. Pairing reads the target, loads the client identity, pairs through the supplied
 * functions and then records the host with its fingerprint in the known hosts. Any failure up to
 * the pairing itself writes to err and returns 1 before the host list is touched.
 */
#include "app/command_line.h"

#include "base/host_address.h"
#include "base/text.h"
#include "log/log.h"
#include "quic/pairing.h"
#include "trust/fingerprint_text.h"
#include "trust/known_hosts.h"

namespace kestrolan::desktop {

namespace {
constexpr std::string_view kTarget = "kestrolan_client::app";
}  // namespace

std::optional<std::string> arg_value_in(std::span<const std::string> args, std::string_view option) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != option) continue;
        // The first match decides, even if a later one has a value: "--name --connect deck" gives
        // none for --name.
        if (i + 1 >= args.size() || args[i + 1].starts_with("--")) return std::nullopt;
        return args[i + 1];
    }
    return std::nullopt;
}

HostAndPort split_host_port(std::string_view value) {
    // The qualifier is needed: unqualified, the name would find this function and recurse.
    const HostPortText split = kestrolan::split_host_port(value);
    switch (split.kind) {
        case HostPortText::Port::Given: return {split.host, split.port};
        case HostPortText::Port::None:
        case HostPortText::Port::Bad: return {split.host, kDefaultPort};
    }
    return {split.host, kDefaultPort};
}

int run_command_line_pairing(std::span<const std::string> args, const PairingDeps& deps, std::ostream& out,
                             std::ostream& err) {
    const auto connect = arg_value_in(args, "--connect");
    if (!connect) {
        err << "--pair requires --connect host[:port]\n";
        return 1;
    }
    const HostAndPort target = split_host_port(*connect);
    // An owned copy, since target.host merely views the text in connect.
    const std::string host(target.host);
    const std::string client_name = arg_value_in(args, "--name").value_or(std::string(kDefaultClientName));

    auto identity = deps.load_identity();
    if (!identity) {
        err << "client identity: " << identity.error().full_text() << "\n";
        return 1;
    }

    // A missing PIN is not rejected here; it goes to deps.pair as blank text.
    const std::string pin(trim_unicode_whitespace(arg_value_in(args, "--pair").value_or("")));
    auto fingerprint = deps.pair(host, target.port, *identity, pin, client_name, quic::kPairingTimeout);
    if (!fingerprint) {
        err << "pairing failed: " << fingerprint.error().debug_string()
            << " (wrong PIN, or pairing not armed on the host?)\n";
        return 1;
    }

    const std::string fp_hex = trust::hex(*fingerprint);
    auto hosts = trust::KnownHosts::load();
    // Without --host-label the host text doubles as the label.
    hosts.upsert({arg_value_in(args, "--host-label").value_or(host), host, target.port, fp_hex, true});
    // The pairing itself succeeded and is reported as such; a host list
    // that cannot be written is worth a warning, not a failure.
    if (auto saved = hosts.save(); !saved) {
        log::warn(kTarget, "could not save the paired host", {{"error", saved.error().full_text()}});
    }

    out << "paired " << host << ":" << target.port << " fp=" << fp_hex << "\n";
    return 0;
}

}  // namespace kestrolan::desktop
