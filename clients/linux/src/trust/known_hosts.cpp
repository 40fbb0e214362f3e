#include "trust/known_hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <format>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <type_traits>

#include "base/text.h"
#include "log/log.h"

namespace kestrolan::desktop::trust {

namespace {

constexpr std::string_view kTarget = "kestrolan_client::trust";

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---- reading -------------------------------------------------------------

// Parses one JSON text, refusing a key given twice in any object (the
// library would silently keep one of them) and anything after the value.
std::optional<Json> parse_json_strict(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    bool duplicate = false;
    std::vector<std::set<std::string>> open_objects;
    Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.empty() && parsed.is_string() &&
                    !open_objects.back().insert(parsed.get<std::string>()).second) {
                    duplicate = true;
                }
                break;
            default: break;
        }
        return true;
    };
    Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded() || duplicate) return std::nullopt;
    return value;
}

// A field reader writes into `out` and says whether the value had the
// field's type and range.
bool read_field(const Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

bool read_field(const Json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

template <class Unsigned>
    requires std::is_unsigned_v<Unsigned> && (!std::is_same_v<Unsigned, bool>)
bool read_field(const Json& v, Unsigned& out) {
    // Floats (even 1280.0) and negative numbers are not integers of ours.
    if (!v.is_number_unsigned()) return false;
    const auto value = v.get<std::uint64_t>();
    if (value > std::numeric_limits<Unsigned>::max()) return false;
    out = static_cast<Unsigned>(value);
    return true;
}

// Reads a record given as an object (by key, unknown keys skipped, missing
// keys allowed only when `all_required` is false) or as an array of its
// values in field order (only trailing values may be missing, and only when
// not all are required). Each field is one entry of `fields`.
struct FieldSlot {
    std::string_view key;
    std::function<bool(const Json&)> read;
};

bool read_record(const Json& v, std::span<const FieldSlot> fields, bool all_required) {
    if (v.is_object()) {
        for (const auto& field : fields) {
            auto it = v.find(field.key);
            if (it == v.end()) {
                if (all_required) return false;
                continue;
            }
            if (!field.read(*it)) return false;
        }
        return true;
    }
    if (v.is_array()) {
        if (v.size() > fields.size()) return false;
        if (all_required && v.size() != fields.size()) return false;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (!fields[i].read(v[i])) return false;
        }
        return true;
    }
    return false;
}

std::optional<KnownHost> known_host_from(const Json& v) {
    KnownHost host;
    const FieldSlot fields[] = {
        {"name", [&](const Json& x) { return read_field(x, host.name); }},
        {"addr", [&](const Json& x) { return read_field(x, host.addr); }},
        {"port", [&](const Json& x) { return read_field(x, host.port); }},
        {"fp_hex", [&](const Json& x) { return read_field(x, host.fp_hex); }},
        {"paired", [&](const Json& x) { return read_field(x, host.paired); }},
    };
    if (!read_record(v, fields, true)) return std::nullopt;
    return host;
}

// ---- writing -------------------------------------------------------------

std::string dump(const OrderedJson& value) {
    // Texts that are not UTF-8 (a label from the command line) are written
    // with replacement characters rather than making the save fail.
    return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// ---- files -----------------------------------------------------------------

std::filesystem::path file_in(const std::filesystem::path& dir, std::string_view name) { return dir / name; }

std::expected<void, IoError> make_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    return {};
}

std::expected<void, IoError> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        if (n == 0) return std::unexpected(IoError::of_kind(IoKind::WriteZero));
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string temporary_name(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    return std::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter.fetch_add(1));
}

}  // namespace

// ---- public ------------------------------------------------------------------

std::expected<std::filesystem::path, AppError> config_dir_for_home(const char* home) {
    if (home == nullptr) return std::unexpected(AppError("environment variable not found").context("HOME unset"));
    const std::string_view value(home);
    if (!is_valid_utf8(value)) {
        return std::unexpected(
            AppError("environment variable was not valid unicode: " + debug_quote(value)).context("HOME unset"));
    }
    // An empty HOME leaves the directory relative to the current one.
    return std::filesystem::path(value) / ".config/kestrolan";
}

std::expected<std::filesystem::path, AppError> config_dir() { return config_dir_for_home(std::getenv("HOME")); }

std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    std::string content;
    char buffer[16 * 1024];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto error = IoError::last_os_error();
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(content)) {
        return std::unexpected(IoError::with_message(IoKind::InvalidData, "stream did not contain valid UTF-8"));
    }
    return content;
}

std::expected<void, IoError> replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::filesystem::path temporary;
    int fd = -1;
    // The name is this process's own; a leftover of a crashed run with the
    // same pid is simply skipped.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = dir / temporary_name(path);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return std::unexpected(IoError::last_os_error());
    }
    if (fd < 0) return std::unexpected(IoError::of_kind(IoKind::AlreadyExists));

    auto fail = [&](IoError error) -> std::expected<void, IoError> {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    };
    if (auto written = write_all(fd, content); !written) return fail(written.error());
    if (::fsync(fd) != 0) return fail(IoError::last_os_error());
    const int closing = ::close(fd);
    fd = -1;
    if (closing != 0) return fail(IoError::last_os_error());
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(IoError::last_os_error());

    // Make the rename itself durable; the new content is in place either way.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

std::optional<KnownHosts> parse_known_hosts(std::string_view text) {
    const auto json = parse_json_strict(text);
    if (!json) return std::nullopt;
    KnownHosts out;
    const FieldSlot fields[] = {
        {"hosts",
         [&](const Json& list) {
             if (!list.is_array()) return false;
             for (const auto& entry : list) {
                 auto host = known_host_from(entry);
                 if (!host) return false;
                 out.hosts.push_back(std::move(*host));
             }
             return true;
         }},
    };
    if (!read_record(*json, fields, true)) return std::nullopt;
    return out;
}

std::string write_known_hosts(const KnownHosts& list) {
    OrderedJson hosts = OrderedJson::array();
    for (const auto& h : list.hosts) {
        OrderedJson entry = OrderedJson::object();
        entry["name"] = h.name;
        entry["addr"] = h.addr;
        entry["port"] = h.port;
        entry["fp_hex"] = h.fp_hex;
        entry["paired"] = h.paired;
        hosts.push_back(std::move(entry));
    }
    OrderedJson top = OrderedJson::object();
    top["hosts"] = std::move(hosts);
    return dump(top);
}

std::optional<Settings> parse_settings(std::string_view text) {
    const auto json = parse_json_strict(text);
    if (!json) return std::nullopt;
    Settings s;
    const FieldSlot fields[] = {
        {"width", [&](const Json& x) { return read_field(x, s.width); }},
        {"height", [&](const Json& x) { return read_field(x, s.height); }},
        {"refresh_hz", [&](const Json& x) { return read_field(x, s.refresh_hz); }},
        {"bitrate_kbps", [&](const Json& x) { return read_field(x, s.bitrate_kbps); }},
        {"gamepad", [&](const Json& x) { return read_field(x, s.gamepad); }},
        {"compositor", [&](const Json& x) { return read_field(x, s.compositor); }},
        {"inhibit_shortcuts", [&](const Json& x) { return read_field(x, s.inhibit_shortcuts); }},
        {"mic_enabled", [&](const Json& x) { return read_field(x, s.mic_enabled); }},
    };
    if (!read_record(*json, fields, false)) return std::nullopt;
    return s;
}

std::string write_settings(const Settings& s) {
    OrderedJson top = OrderedJson::object();
    top["width"] = s.width;
    top["height"] = s.height;
    top["refresh_hz"] = s.refresh_hz;
    top["bitrate_kbps"] = s.bitrate_kbps;
    top["gamepad"] = s.gamepad;
    top["compositor"] = s.compositor;
    top["inhibit_shortcuts"] = s.inhibit_shortcuts;
    top["mic_enabled"] = s.mic_enabled;
    return dump(top);
}

KnownHosts KnownHosts::load_from(const std::filesystem::path& dir) {
    auto text = read_text_file(file_in(dir, kKnownHostsFile));
    if (!text) return {};
    return parse_known_hosts(*text).value_or(KnownHosts{});
}

KnownHosts KnownHosts::load() {
    auto dir = config_dir();
    return dir ? load_from(*dir) : KnownHosts{};
}

void KnownHosts::upsert(KnownHost host) {
    for (auto& entry : hosts) {
        if (entry.fp_hex != host.fp_hex) continue;
        entry.name = std::move(host.name);
        entry.addr = std::move(host.addr);
        entry.port = host.port;
        entry.paired = entry.paired || host.paired;
        return;
    }
    hosts.push_back(std::move(host));
}

std::expected<void, AppError> KnownHosts::save_to(const std::filesystem::path& dir) const {
    if (auto made = make_directories(dir); !made) return std::unexpected(AppError::from_io(made.error()));
    if (auto written = replace_file(file_in(dir, kKnownHostsFile), write_known_hosts(*this)); !written) {
        return std::unexpected(AppError::from_io(written.error()));
    }
    return {};
}

std::expected<void, AppError> KnownHosts::save() const {
    auto dir = config_dir();
    if (!dir) return std::unexpected(dir.error());
    return save_to(*dir);
}

Settings Settings::load_from(const std::filesystem::path& dir) {
    auto text = read_text_file(file_in(dir, kSettingsFile));
    if (!text) return defaults();
    return parse_settings(*text).value_or(defaults());
}

Settings Settings::load() {
    auto dir = config_dir();
    return dir ? load_from(*dir) : defaults();
}

void Settings::save_to(const std::filesystem::path& dir) const {
    // Nobody is told about a failure here, so the directory error is not
    // worth stopping for either: the write reports the same thing.
    (void)make_directories(dir);
    (void)replace_file(file_in(dir, kSettingsFile), write_settings(*this));
}

void Settings::save() const {
    if (auto dir = config_dir()) save_to(*dir);
}

std::expected<ClientIdentity, AppError> load_or_create_identity_in(const std::filesystem::path& dir,
                                                                   const IdentityGenerator& generate) {
    const auto cert_path = file_in(dir, kCertFile);
    const auto key_path = file_in(dir, kKeyFile);
    auto cert = read_text_file(cert_path);
    std::expected<std::string, IoError> key = std::unexpected(IoError::of_kind(IoKind::NotFound));
    if (cert) key = read_text_file(key_path);
    if (cert && key) return ClientIdentity{std::move(*cert), std::move(*key)};

    auto identity = generate();
    if (!identity) return std::unexpected(AppError("generate identity: " + identity.error()));
    if (auto made = make_directories(dir); !made) return std::unexpected(AppError::from_io(made.error()));
    if (auto w = replace_file(cert_path, identity->cert_pem); !w) return std::unexpected(AppError::from_io(w.error()));
    // The key is private from the moment its file exists.
    if (auto w = replace_file(key_path, identity->key_pem, 0600); !w) {
        return std::unexpected(AppError::from_io(w.error()));
    }
    log::info(kTarget, "generated client identity", {{"cert", cert_path.string()}});
    return std::move(*identity);
}

std::expected<ClientIdentity, AppError> load_or_create_identity(const IdentityGenerator& generate) {
    auto dir = config_dir();
    if (!dir) return std::unexpected(dir.error());
    return load_or_create_identity_in(*dir, generate);
}

std::string hex(const Fingerprint& fingerprint) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(fingerprint.size() * 2);
    for (auto byte : fingerprint) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0f];
    }
    return out;
}

std::optional<Fingerprint> parse_hex32(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Fingerprint out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return out;
}

}  // namespace kestrolan::desktop::trust
