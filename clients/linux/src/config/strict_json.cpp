/*
 * Parses JSON more strictly than the library does by itself and copies values into typed fields
 * without conversion. parse_json_strict yields the document, and read_record then runs the
 * caller's slots over it.
 */
#include "config/strict_json.h"

#include <set>
#include <vector>

#include "base/text.h"

namespace kestrolan::desktop::config {

std::optional<Json> parse_json_strict(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    // The library quietly skips a leading byte-order mark; the stored files
    // are plain JSON, where only blanks may stand around the value.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    bool duplicate = false;
    // One set of keys for each object still open, innermost last. {"a":{"b":1},"b":2} passes
    // because the two "b" keys fall into different sets, while {"a":1,"a":2} is refused.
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
    // With exceptions off, a syntax error comes back as a discarded value.
    if (value.is_discarded() || duplicate) return std::nullopt;
    return value;
}

bool read_field(const Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

// No conversion: a number such as 1 is refused, not read as true.
bool read_field(const Json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

// Keys without a slot are ignored in an object, but an array longer than the slots is refused.
// When this returns false, earlier slots may already have written their targets, so the caller
// must discard them.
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

std::string dump(const OrderedJson& value) {
    // Texts that are not UTF-8 (a label from the command line) are written
    // with replacement characters rather than making the save fail.
    return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace kestrolan::desktop::config
