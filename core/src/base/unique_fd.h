// Sole ownership of one file descriptor: closed exactly once, when its owner
// goes away or takes another. -1 stands for none.
#pragma once

#include <unistd.h>

#include <utility>

namespace kestrolan {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // Released first, so that a move onto itself keeps the descriptor.
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Hands the descriptor to a new owner, which must close it.
    int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the held descriptor, if any, and holds `fd` instead. A failing
    // close() still frees the number, so there is nothing to retry.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) (void)::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace kestrolan
