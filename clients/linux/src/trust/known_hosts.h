// The saved hosts with their pinned fingerprints, in the configuration
// directory's client-known-hosts.json.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"

namespace kestrolan::desktop::trust {

inline constexpr std::string_view kKnownHostsFile = "client-known-hosts.json";

struct KnownHost {
    std::string name;
    std::string addr;
    std::uint16_t port = 0;
    std::string fp_hex;  // identifies the entry; compared byte for byte
    bool paired = false;

    friend bool operator==(const KnownHost&, const KnownHost&) = default;
};

struct KnownHosts {
    std::vector<KnownHost> hosts;  // file order; entries are never removed

    // Any failure (no HOME, no file, invalid content) gives an empty list,
    // never a part of one.
    static KnownHosts load();
    static KnownHosts load_from(const std::filesystem::path& dir);

    // Updates the entry with the same fingerprint in place (a paired entry
    // stays paired), or appends a new one.
    void upsert(KnownHost host);

    // Creates the directory as needed and replaces the file.
    std::expected<void, AppError> save() const;
    std::expected<void, AppError> save_to(const std::filesystem::path& dir) const;

    friend bool operator==(const KnownHosts&, const KnownHosts&) = default;
};

// The file's text, read and written by the rules of trust/strict_json.h;
// every entry needs all five fields.
std::optional<KnownHosts> parse_known_hosts(std::string_view text);
std::string write_known_hosts(const KnownHosts& hosts);

}  // namespace kestrolan::desktop::trust
