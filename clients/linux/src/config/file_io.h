// Whole-file reads and writes for the stores. Nothing is cached: every load
// reads the file as it is now, and every save replaces the whole file.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrolan::desktop::config {

// Replaces `path` with `content` so that a reader (or a crash) sees either
// the old file or the whole new one: a new file in the same directory,
// created with `mode` (less the umask), synced, then renamed over the old.
std::expected<void, IoError> replace_file(const std::filesystem::path& path, std::string_view content,
                                          mode_t mode = 0666);

// The whole file, which must be UTF-8 text.
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path);

// `dir` and any missing parents; an existing directory is fine.
std::expected<void, IoError> make_directories(const std::filesystem::path& dir);

// The two halves every store shares, for a store kept as the one file `name`
// in `dir`. Loading gives the value `parse` reads from the file, or
// `fallback` whole when the file is missing or unreadable or `parse` refuses
// its text.
template <class T>
T load_store(const std::filesystem::path& dir, std::string_view name, std::optional<T> (*parse)(std::string_view),
             T fallback = T{}) {
    auto text = read_text_file(dir / name);
    if (!text) return fallback;
    return parse(*text).value_or(std::move(fallback));
}
// Saving creates `dir` as needed and replaces the file with `text`.
std::expected<void, IoError> save_store(const std::filesystem::path& dir, std::string_view name, std::string_view text);

}  // namespace kestrolan::desktop::config
