/*
 * Checks how media sockets are tuned: the QoS marks that set_media_qos applies when KESTROLAN_DSCP
 * asks for them, and the warning grow_socket_buffers gives when the kernel grants small buffers.
 * The socket tests open a real socket, call the function and read the options back with
 * getsockopt, so the results come from the kernel and not from a mock; the shortfall arithmetic is
 * tested on plain numbers. Environment changes are scoped, because the variable is process-wide
 * and would leak into later tests.
 */
#include "media/qos.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <format>
#include <optional>

#include "testing/log_capture.h"

namespace kestrolan::media {
namespace {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied, since the pointer from getenv may be invalid after the setenv
        // or unsetenv that follows. A null `value` means unset, which is a different case from an
        // empty string.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class Socket {
public:
    Socket(int domain, int type) : fd_(::socket(domain, type, 0)) {}
    ~Socket() { ::close(fd_); }
    int fd() const { return fd_; }
    int option(int level, int name) const {
        int v = -1;
        socklen_t len = sizeof v;
        EXPECT_EQ(::getsockopt(fd_, level, name, &v, &len), 0);
        return v;
    }

private:
    int fd_;
};

struct DscpCase {
    const char* value;  // nullptr: unset
    bool marks;
};

class DscpVariable : public ::testing::TestWithParam<DscpCase> {};

TEST_P(DscpVariable, MarksOnlyOnAnExactSwitchWord) {
    const auto& c = GetParam();
    ScopedEnv env("KESTROLAN_DSCP", c.value);
    testing::LogCapture cap;
    // The TOS byte carries the DSCP in its upper six bits: 0xA0 is 40 << 2 and 0xC0 is 48 << 2.
    for (auto [cls, tos, prio] : {std::tuple{QosClass::Video, 0xA0, 5}, std::tuple{QosClass::Audio, 0xC0, 6}}) {
        Socket s(AF_INET, SOCK_DGRAM);
        set_media_qos(s.fd(), cls);
        EXPECT_EQ(s.option(IPPROTO_IP, IP_TOS), c.marks ? tos : 0);
        // On Linux setting IP_TOS also resets the socket priority, so 5 or 6 reads back only if
        // SO_PRIORITY was set after it.
        EXPECT_EQ(s.option(SOL_SOCKET, SO_PRIORITY), c.marks ? prio : 0);
    }
    EXPECT_TRUE(cap.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Values, DscpVariable,
                         ::testing::Values(DscpCase{nullptr, false}, DscpCase{"1", true}, DscpCase{"on", true},
                                           DscpCase{"true", true}, DscpCase{"TRUE", false}, DscpCase{" 1", false},
                                           DscpCase{"on ", false}, DscpCase{"yes", false}, DscpCase{"", false},
                                           DscpCase{"0", false}));

TEST(SetMediaQos, ReadsTheVariableAtEveryCall) {
    Socket s(AF_INET, SOCK_DGRAM);
    {
        // This scope ends before the next ScopedEnv starts, so the second one saves the original
        // value and not "off"; the socket stays the same throughout.
        ScopedEnv env("KESTROLAN_DSCP", "off");
        set_media_qos(s.fd(), QosClass::Video);
        EXPECT_EQ(s.option(IPPROTO_IP, IP_TOS), 0);
    }
    ScopedEnv env("KESTROLAN_DSCP", "on");
    set_media_qos(s.fd(), QosClass::Video);
    EXPECT_EQ(s.option(IPPROTO_IP, IP_TOS), 0xA0);
}

TEST(SetMediaQos, RefusedTosIsLoggedAndPriorityStillSet) {
    ScopedEnv env("KESTROLAN_DSCP", "on");
    testing::LogCapture cap;
    // A Unix socket has socket-level options but no IP ones.
    Socket s(AF_UNIX, SOCK_DGRAM);
    set_media_qos(s.fd(), QosClass::Audio);
    const auto lines = cap.matching("set IP_TOS (DSCP) failed — QoS marking skipped");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("DEBUG kestrolan_core::transport::qos:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("error=Os { code: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("class=Audio"), std::string::npos) << lines[0];
    EXPECT_EQ(cap.count("set SO_PRIORITY failed"), 0u);
    EXPECT_EQ(s.option(SOL_SOCKET, SO_PRIORITY), 6);
}

TEST(BufferShortfall, ComparesTheSmallerReadBackWithEightMebibytes) {
    struct Case {
        std::optional<int> send, receive;
        std::optional<std::size_t> kb;
    };
    const Case cases[] = {
        {425'984, 425'984, 416},               // the kernel's doubled default cap
        {8'388'608, 8'388'608, std::nullopt},  // exactly enough
        {67'108'864, 8'388'607, 8191},         // one byte short on one side
        {std::nullopt, 67'108'864, 0},         // a failed read counts as 0
        {67'108'864, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // The smaller side is divided by 1024 and rounded down: 425,984 gives 416, and 8,388,607
        // gives 8191 although only a byte is missing. nullopt means no shortfall.
        EXPECT_EQ(buffer_shortfall_kb(c.send, c.receive), c.kb) << c.send.value_or(-1) << "/" << c.receive.value_or(-1);
    }
}

TEST(GrowSocketBuffers, WarnsExactlyWhenTheKernelGrantsTooLittle) {
    testing::LogCapture cap;
    Socket s(AF_INET, SOCK_DGRAM);
    grow_socket_buffers(s.fd());
    const int snd = s.option(SOL_SOCKET, SO_SNDBUF);
    const int rcv = s.option(SOL_SOCKET, SO_RCVBUF);
    const auto warnings = cap.matching("UDP socket buffer capped well below target");
    // The grant depends on the machine's limits, so the test works out from the read-back which
    // outcome to expect.
    if (std::min(snd, rcv) >= kSocketBufferEnough) {
        EXPECT_TRUE(warnings.empty());
    } else {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(" WARN kestrolan_core::transport::qos: UDP socket buffer capped well below target — "
                                   "high-resolution streaming may drop frames; raise net.core.wmem_max / "
                                   "net.core.rmem_max (Linux) for clean 4K/5K granted_kb=" +
                                   std::to_string(std::min(snd, rcv) / 1024)),
                  std::string::npos)
            << warnings[0];
    }
}

}  // namespace
}  // namespace kestrolan::media
