/*
 * Builds the directory path from HOME and reports a bad value as an error instead of guessing a
 * place.
 */
#include "config/config_dir.h"

#include <cstdlib>
#include <string_view>

#include "base/text.h"

namespace kestrolan::desktop::config {

std::expected<std::filesystem::path, AppError> config_dir_for_home(const char* home) {
    // context puts "HOME unset" in front, so both failures share the outermost message; the full
    // text here reads "HOME unset: environment variable not found".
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

}  // namespace kestrolan::desktop::config
