/*
 * Reads and replaces whole files through POSIX calls. A save goes from save_store, which creates
 * the directory, to replace_file, which fills a temporary file with write_all and renames it into
 * place only after writing, syncing and closing have succeeded.
 */
#include "config/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <format>
#include <system_error>

#include "base/text.h"

namespace kestrolan::desktop::config {

namespace {

// write may take only part of the data: if 4096 of 10000 bytes go out, the loop carries on with
// the remaining 5904. An interrupted call is repeated, and a write of zero bytes is an error, as
// it would otherwise loop forever.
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

// For "a.json" in process 812 the first name is ".a.json.tmp-812-0". The atomic counter keeps
// names apart when threads save at the same time.
std::string temporary_name(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    return std::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter.fetch_add(1));
}

}  // namespace

std::expected<void, IoError> make_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    return {};
}

std::expected<void, IoError> save_store(const std::filesystem::path& dir, std::string_view name,
                                        std::string_view text) {
    if (auto made = make_directories(dir); !made) return made;
    return replace_file(dir / name, text);
}

std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    std::string content;
    char buffer[16 * 1024];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Taken before close, which may overwrite errno.
            const auto error = IoError::last_os_error();
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text, since a character can straddle two reads.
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
        // O_EXCL refuses a name that exists, so no other file is overwritten. The mode applies to
        // this new file, and the rename carries it over whatever permissions the old file had.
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
    // The descriptor is gone even if close reported an error; -1 keeps fail from closing a number
    // that another thread may have been given since.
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

}  // namespace kestrolan::desktop::config
