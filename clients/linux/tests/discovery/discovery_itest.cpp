// Discovery against a real avahi-daemon: services published with
// avahi-publish must come out of the browser with the right fields.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/background_threads.h"
#include "discovery/discovery.h"
#include "testing/subprocess.h"
#include "testing/thread_state.h"
#include "testing/wait_until.h"

namespace kestrolan::desktop::discovery {
namespace {

using testing::BackgroundProcess;

const std::string kFp = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

std::string full_name(const std::string& label) { return label + "._kestrolan._udp.local."; }

// The service on `host` (a .local name) when one is given, else on the
// daemon's own host name.
BackgroundProcess publish(const std::string& label, int port, std::vector<std::string> txt = {},
                          const std::string& host = {}) {
    std::vector<std::string> argv{"avahi-publish", "-s"};
    if (!host.empty()) argv.insert(argv.end(), {"-H", host});
    argv.insert(argv.end(), {label, "_kestrolan._udp", std::to_string(port)});
    argv.insert(argv.end(), txt.begin(), txt.end());
    return BackgroundProcess(argv);
}

// One address record (A or AAAA, by the address's family) for `host`,
// without the reverse-lookup record.
BackgroundProcess publish_address(const std::string& host, const std::string& address) {
    return BackgroundProcess({"avahi-publish", "-a", "-R", host, address});
}

// The first host reported that satisfies `match`, one that must come. The
// hang guard lies well beyond the five seconds Avahi gives a resolve before
// it gives up on one address family.
std::optional<DiscoveredHost> wait_for(Receiver<DiscoveredHost>& hosts,
                                       const std::function<bool(const DiscoveredHost&)>& match) {
    const auto deadline = kestrolan::testing::hang_deadline();
    while (true) {
        auto host = hosts.recv_until(deadline);
        if (!host) return std::nullopt;
        if (match(*host)) return *host;
    }
}

TEST(DiscoveryWithAvahi, ReportsTxtFieldsOfAnAnnouncedHost) {
    auto hosts = browse();
    auto office = publish("Office PC", 47998, {"id=office-1", "fp=" + kFp, "pair=optional"});
    ASSERT_TRUE(office.running());

    // The host name has ::1 as well; it is reported first only if the IPv4
    // resolve times out on a busy machine.
    auto host = wait_for(hosts, [](const DiscoveredHost& h) { return h.name == "Office PC" && h.addr == "127.0.0.1"; });
    ASSERT_TRUE(host) << "Office PC was never reported";
    // The only link is loopback; its IPv4 address is preferred.
    EXPECT_EQ(*host, (DiscoveredHost{"office-1", "Office PC", "127.0.0.1", 47998, kFp, "optional"}));
}

TEST(DiscoveryWithAvahi, FallsBackToTheFullNameWithoutUsableId) {
    struct Case {
        std::string label;
        std::vector<std::string> txt;
        std::string fp, pair;
    };
    const Case cases[] = {
        {"Bare PC", {}, "", ""},
        {"Empty Id PC", {"id=", "pair=required"}, "", "required"},
    };
    auto hosts = browse();
    for (const auto& c : cases) {
        auto publisher = publish(c.label, 48010, c.txt);
        auto host =
            wait_for(hosts, [&](const DiscoveredHost& h) { return h.name == c.label && h.addr == "127.0.0.1"; });
        ASSERT_TRUE(host) << c.label << " was never reported";
        EXPECT_EQ(*host, (DiscoveredHost{full_name(c.label), c.label, "127.0.0.1", 48010, c.fp, c.pair}));
    }
}

// The AAAA record is there before the A record on purpose: a resolve that
// settles for the first address of either family keeps the IPv6 one for
// good, and the host is never listed by the address the client can connect to.
TEST(DiscoveryWithAvahi, ListsAnIpv6OnlyHostAndSwitchesToItsIpv4AddressOnceItHasOne) {
    auto hosts = browse();
    auto v6 = publish_address("dual-pc.local", "fd00::5");
    auto service = publish("Dual PC", 48040, {"id=dual"}, "dual-pc.local");
    ASSERT_TRUE(v6.running() && service.running());

    auto before = wait_for(hosts, [](const DiscoveredHost& h) { return h.id == "dual"; });
    ASSERT_TRUE(before) << "a host with only an IPv6 address was never reported";
    EXPECT_EQ(before->addr, "fd00::5");

    auto v4 = publish_address("dual-pc.local", "10.9.8.7");
    auto after = wait_for(hosts, [](const DiscoveredHost& h) { return h.id == "dual" && h.addr == "10.9.8.7"; });
    EXPECT_TRUE(after) << "the host's IPv4 address was never reported";
}

TEST(DiscoveryWithAvahi, ReportsARepublishedHostAgainUnderTheSameId) {
    auto hosts = browse();
    auto first = publish("Moving PC", 48020, {"id=moving"});
    auto before = wait_for(hosts, [](const DiscoveredHost& h) { return h.id == "moving"; });
    ASSERT_TRUE(before);
    EXPECT_EQ(before->port, 48020);
    first.stop();

    auto second = publish("Moving PC", 48021, {"id=moving"});
    auto after = wait_for(hosts, [](const DiscoveredHost& h) { return h.id == "moving" && h.port == 48021; });
    ASSERT_TRUE(after) << "the new port was never reported";
    EXPECT_EQ(after->name, "Moving PC");
}

// A dropped receiver ends the browser at the next resolved instance, and
// the browser releases everything on its way out. (Whether an instance
// resolved earlier already ended it, such as Early PC's second address, is
// the daemon's timing: the test asks only that it ends.)
TEST(DiscoveryWithAvahi, EndsAtTheFirstHostAfterTheReceiverIsGone) {
    auto [tx, rx] = make_unbounded<DiscoveredHost>();
    std::packaged_task<void()> task([tx = std::move(tx)]() mutable { run_browser(std::move(tx)); });
    auto ended = task.get_future();
    std::thread thread(std::move(task));

    auto early = publish("Early PC", 48030, {"id=early"});
    auto seen = wait_for(rx, [](const DiscoveredHost& h) { return h.id == "early"; });
    ASSERT_TRUE(seen);
    rx.reset();

    auto late = publish("Late PC", 48031, {"id=late"});
    const bool finished = ended.wait_for(kestrolan::testing::kHangGuard) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the browser kept running with nobody listening";
    if (!finished) late.stop();  // no new instance will come; join can only hang otherwise
    thread.join();
}

// The program's end stops the browser while the window still listens, and
// Avahi's own thread is gone with it when the end returns.
TEST(DiscoveryWithAvahi, TheProgramsEndStopsTheBrowserWhileItIsStillWanted) {
    auto hosts = browse();
    auto office = publish("Quiet PC", 48050, {"id=quiet"});
    ASSERT_TRUE(wait_for(hosts, [](const DiscoveredHost& h) { return h.id == "quiet"; }));

    ASSERT_TRUE(kestrolan::stop_background_threads(kestrolan::testing::hang_deadline()));
    EXPECT_TRUE(kestrolan::testing::threads_named("kestrolan-mdns").empty());
    // Whatever was reported before the end is still there, then the close.
    auto next = hosts.try_recv();
    while (next) next = hosts.try_recv();
    EXPECT_EQ(next.error(), RecvError::Closed);
}

}  // namespace
}  // namespace kestrolan::desktop::discovery
