// Test support for the stores: scratch configuration directories, raw file
// access beside the stores' own, and the values several tests share.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "config/settings.h"

namespace kestrolan::desktop::config::fixtures {

namespace fs = std::filesystem;

// Both are 64 hex digits and differ at every position, so a mix-up of the two cannot pass a
// comparison.
inline const std::string kFpA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline const std::string kFpB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string that
        // outlives the call; path_ then keeps its own copy of the name.
        std::string pattern = (fs::temp_directory_path() / "kestrolan-trust-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        // With an error code, remove_all does not throw on a filesystem error; an exception
        // leaving a destructor would end the test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed when this statement ends.
    // Existing content is replaced.
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, just like an empty file.
    return {std::istreambuf_iterator<char>(in), {}};
}

// The callback must take its argument by reference, or its edits are lost with the copy.
Settings with(auto change) {
    Settings s;
    change(s);
    return s;
}

}  // namespace kestrolan::desktop::config::fixtures
