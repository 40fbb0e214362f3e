#include "base/unique_fd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>

namespace kestrolan {
namespace {

// One end of a connected socket pair to own, and the other end, which sees
// end-of-stream once the first is closed; unlike a look at the descriptor
// number, that cannot be fooled by the number being handed out again.
struct Ends {
    int owned = -1;
    UniqueFd peer;
};

Ends socket_ends() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {fds[0], UniqueFd(fds[1])};
}

bool closed(const Ends& ends) {
    char byte = 0;
    return ::recv(ends.peer.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(UniqueFd, ClosesWhenItsOwnerGoesAway) {
    Ends ends = socket_ends();
    std::optional<UniqueFd> fd(std::in_place, ends.owned);
    EXPECT_FALSE(closed(ends));
    fd.reset();
    EXPECT_TRUE(closed(ends));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOnOpen) {
    Ends ends = socket_ends();
    int released = -1;
    {
        UniqueFd fd(ends.owned);
        released = fd.release();
        EXPECT_FALSE(fd);
        EXPECT_EQ(fd.get(), -1);
    }
    EXPECT_EQ(released, ends.owned);
    EXPECT_FALSE(closed(ends));
    UniqueFd taken_back(released);
}

TEST(UniqueFd, MovingTransfersOwnershipOnce) {
    Ends ends = socket_ends();
    std::optional<UniqueFd> source(std::in_place, ends.owned);
    UniqueFd target(std::move(*source));
    EXPECT_FALSE(*source);
    EXPECT_EQ(target.get(), ends.owned);
    source.reset();
    EXPECT_FALSE(closed(ends)) << "the moved-from owner closed what it gave away";
}

TEST(UniqueFd, TakingAnotherDescriptorClosesTheOldOne) {
    Ends old_ends = socket_ends();
    Ends new_ends = socket_ends();

    UniqueFd by_assignment(old_ends.owned);
    by_assignment = UniqueFd(new_ends.owned);
    EXPECT_TRUE(closed(old_ends));
    EXPECT_FALSE(closed(new_ends));

    Ends third = socket_ends();
    by_assignment.reset(third.owned);
    EXPECT_TRUE(closed(new_ends));
    EXPECT_FALSE(closed(third));

    auto& alias = by_assignment;
    by_assignment = std::move(alias);
    EXPECT_EQ(by_assignment.get(), third.owned);
    EXPECT_FALSE(closed(third)) << "a move onto itself closed the descriptor";
}

}  // namespace
}  // namespace kestrolan
