/*
 * Reads, updates and writes the list of known hosts as JSON. Loading passes the file's text
 * through a parser that accepts the whole list or nothing, and saving writes the whole list back.
 * Changes made by upsert stay in memory until a save call.
 */
#include "trust/known_hosts.h"

#include "config/config_dir.h"
#include "config/file_io.h"
#include "config/strict_json.h"

namespace kestrolan::desktop::trust {

// The known-hosts file is one of the configuration stores.
using config::config_dir;
using config::dump;
using config::FieldSlot;
using config::Json;
using config::load_store;
using config::OrderedJson;
using config::parse_json_strict;
using config::read_field;
using config::read_record;
using config::save_store;

namespace {

// Each slot's reader writes straight into the local host, which may be half filled when a later
// field fails; it is returned only if the whole record was accepted.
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

}  // namespace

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
                 // One bad entry fails the whole list, so nine good hosts and one broken one give
                 // no result rather than nine.
                 if (!host) return false;
                 out.hosts.push_back(std::move(*host));
             }
             return true;
         }},
    };
    if (!read_record(*json, fields, true)) return std::nullopt;
    return out;
}

// The keys must match the names the parser looks up; renaming one here alone would make saved
// files unreadable.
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

KnownHosts KnownHosts::load_from(const std::filesystem::path& dir) {
    return load_store(dir, kKnownHostsFile, parse_known_hosts);
}

KnownHosts KnownHosts::load() {
    auto dir = config_dir();
    // Without a configuration directory the list is empty and no error is reported, unlike save,
    // which returns one.
    return dir ? load_from(*dir) : KnownHosts{};
}

// The text comparison is exact, so the same fingerprint in upper-case hex would be added as a
// second entry. Name, address and port take the new values.
void KnownHosts::upsert(KnownHost host) {
    for (auto& entry : hosts) {
        if (entry.fp_hex != host.fp_hex) continue;
        entry.name = std::move(host.name);
        entry.addr = std::move(host.addr);
        entry.port = host.port;
        // An OR, so a paired host seen again with paired = false remains paired; an unpaired one
        // can still be raised.
        entry.paired = entry.paired || host.paired;
        // The host's strings have been moved from by now, so the loop must not go on to compare or
        // append it.
        return;
    }
    hosts.push_back(std::move(host));
}

std::expected<void, AppError> KnownHosts::save_to(const std::filesystem::path& dir) const {
    if (auto saved = save_store(dir, kKnownHostsFile, write_known_hosts(*this)); !saved) {
        return std::unexpected(AppError::from_io(saved.error()));
    }
    return {};
}

std::expected<void, AppError> KnownHosts::save() const {
    auto dir = config_dir();
    if (!dir) return std::unexpected(dir.error());
    return save_to(*dir);
}

}  // namespace kestrolan::desktop::trust
