// What the client keeps between runs, under ~/.config/kestrolan: the saved
// hosts with their pinned fingerprints, the user's settings and the client
// identity. Nothing is cached: every load reads the file as it is now, and
// every save replaces the whole file.
//
// Each operation comes in two layers: one that finds the directory from
// HOME, and one that takes the directory (what the tests use).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_error.h"
#include "base/error.h"
#include "quic/client_identity.h"

namespace kestrolan::desktop::trust {

inline constexpr std::string_view kKnownHostsFile = "client-known-hosts.json";
inline constexpr std::string_view kSettingsFile = "client-gtk-settings.json";
inline constexpr std::string_view kCertFile = "client-cert.pem";
inline constexpr std::string_view kKeyFile = "client-key.pem";

// HOME joined with ".config/kestrolan"; nothing is created. Fails with
// "HOME unset" over the reason when HOME is unset or not UTF-8.
std::expected<std::filesystem::path, AppError> config_dir();
// The same from a given HOME value (nullptr: unset).
std::expected<std::filesystem::path, AppError> config_dir_for_home(const char* home);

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

struct Settings {
    std::uint32_t width = 0;          // 0: the native display size
    std::uint32_t height = 0;         // 0: the native display size
    std::uint32_t refresh_hz = 0;     // 0: native
    std::uint32_t bitrate_kbps = 0;   // 0: the host's default
    std::string gamepad = "auto";     // a GamepadPref name, stored unchecked
    std::string compositor = "auto";  // a CompositorPref name, stored unchecked
    bool inhibit_shortcuts = true;
    bool mic_enabled = false;

    static Settings defaults() { return {}; }

    // Any failure gives the defaults; a key missing from a valid file takes
    // its default alone.
    static Settings load();
    static Settings load_from(const std::filesystem::path& dir);

    // Failures are not reported: settings are best effort.
    void save() const;
    void save_to(const std::filesystem::path& dir) const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The file formats. Readers are strict: keys are exact, a duplicate key, a
// wrong type or an out-of-range integer rejects the whole text; unknown keys
// are skipped; a record may also be an array of its field values. Writers
// give two-space pretty JSON with no final newline.
std::optional<KnownHosts> parse_known_hosts(std::string_view text);
std::string write_known_hosts(const KnownHosts& hosts);
std::optional<Settings> parse_settings(std::string_view text);
std::string write_settings(const Settings& settings);

// Makes a new identity, or says why not.
using IdentityGenerator = std::function<std::expected<ClientIdentity, std::string>()>;

// The stored certificate and key texts as they are, or (when either cannot
// be read) a new identity from `generate` that replaces both files.
std::expected<ClientIdentity, AppError> load_or_create_identity(const IdentityGenerator& generate);
std::expected<ClientIdentity, AppError> load_or_create_identity_in(const std::filesystem::path& dir,
                                                                   const IdentityGenerator& generate);

// 64 lower-case hex digits.
std::string hex(const Fingerprint& fingerprint);
// Exactly 64 hex digits of either case; anything else is none.
std::optional<Fingerprint> parse_hex32(std::string_view text);

// Replaces `path` with `content` so that a reader (or a crash) sees either
// the old file or the whole new one: a new file in the same directory,
// created with `mode` (less the umask), synced, then renamed over the old.
std::expected<void, IoError> replace_file(const std::filesystem::path& path, std::string_view content,
                                          mode_t mode = 0666);

// The whole file, which must be UTF-8 text.
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path);

}  // namespace kestrolan::desktop::trust
