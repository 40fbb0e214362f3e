// Where the client keeps what it remembers between runs: ~/.config/kestrolan.
// Every store has two layers: one that finds this directory from HOME, and
// one that takes the directory (what the tests use).
#pragma once

#include <expected>
#include <filesystem>

#include "base/app_error.h"

namespace kestrolan::desktop::config {

// HOME joined with ".config/kestrolan"; nothing is created. Fails with
// "HOME unset" over the reason when HOME is unset or not UTF-8.
std::expected<std::filesystem::path, AppError> config_dir();
// The same from a given HOME value (nullptr: unset).
std::expected<std::filesystem::path, AppError> config_dir_for_home(const char* home);

}  // namespace kestrolan::desktop::config
