// The JSON rules the stored files share. Readers are strict: keys are
// exact, a duplicate key, a wrong type or an out-of-range integer rejects
// the whole text; unknown keys are skipped; a record may also be an array
// of its field values. The writer gives two-space pretty JSON with no final
// newline.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestrolan::desktop::config {

using Json = nlohmann::json;
// Keeps keys in the order they are set, so the written form is fixed.
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON text, refusing a key given twice in any object (the
// library would silently keep one of them), a leading byte-order mark and
// anything but blanks after the value.
std::optional<Json> parse_json_strict(std::string_view text);

// A field reader writes into `out` and says whether the value had the
// field's type and range.
bool read_field(const Json& v, std::string& out);
bool read_field(const Json& v, bool& out);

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

bool read_record(const Json& v, std::span<const FieldSlot> fields, bool all_required);

std::string dump(const OrderedJson& value);

}  // namespace kestrolan::desktop::config
