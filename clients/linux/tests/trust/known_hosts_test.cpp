/*
 * Checks how the known-hosts list is parsed, saved, reloaded and updated, with the settings file
 * tested beside it where both meet the same disk conditions. Parsing runs through a table of
 * texts, each paired with the list it must give or with nothing when it must be refused. The disk
 * tests each work in a temporary directory, going through load_from and save_to and then looking
 * at what is left there. Loading turns a refused text into an empty list, so only
 * parse_known_hosts can tell the two apart. The upsert tests use lists held in memory.
 */
#include "trust/known_hosts.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <format>
#include <optional>
#include <string>
#include <vector>

#include "../config/store_fixtures.h"
#include "config/settings.h"

namespace kestrolan::desktop::trust {
namespace {

using namespace config;
using namespace config::fixtures;
namespace fs = std::filesystem;

// ---- read form -------------------------------------------------------------

std::string host_json(std::string_view port = "9777", std::string_view extra = "") {
    // The port is spliced in without quotes, so a case can pass text that is no valid port, such
    // as null or 9777.0. Anything in extra lands after the last member and has to bring its own
    // leading comma. Doubled braces are literal ones to std::format.
    return std::format(R"({{"name":"Desk","addr":"192.168.1.5","port":{},"fp_hex":"{}","paired":true{}}})", port, kFpA,
                       extra);
}

// An expected value of nullopt means the text must be refused, which is a different result from an
// empty KnownHosts.
struct KnownHostsCase {
    const char* label;
    std::string text;
    std::optional<KnownHosts> expected;
};

TEST(TrustFiles, ReadsKnownHostsStrictly) {
    const KnownHosts desk{{{"Desk", "192.168.1.5", 9777, kFpA, true}}};
    // Objects may also be written as arrays holding their members in order, but then the length
    // must match exactly: four or six elements in a host entry are refused, five are accepted.
    // Ports must be plain integers that fit 16 bits, so 65535 passes while 70000, -1 and 9777.0
    // fail. Unknown keys are skipped, yet repeating a known one is an error.
    const KnownHostsCase cases[] = {
        {"pretty written form", write_known_hosts(desk), desk},
        {"compact with blanks", " \n{ \"hosts\" : [ " + host_json() + " ] }\n\t", desk},
        {"empty list", R"({"hosts":[]})", KnownHosts{}},
        {"unknown keys skipped", R"({"v":[1,{"x":null}],"hosts":[)" + host_json("9777", R"(,"note":"x")") + "]}", desk},
        {"entry as array", R"({"hosts":[["Desk","192.168.1.5",9777,")" + kFpA + R"(",true]]})", desk},
        {"top as array", "[[" + host_json() + "]]", desk},
        {"port 65535", R"({"hosts":[)" + host_json("65535") + "]}",
         KnownHosts{{{"Desk", "192.168.1.5", 65535, kFpA, true}}}},
        {"port 70000", R"({"hosts":[)" + host_json("70000") + "]}", std::nullopt},
        {"port -1", R"({"hosts":[)" + host_json("-1") + "]}", std::nullopt},
        {"port 9777.0", R"({"hosts":[)" + host_json("9777.0") + "]}", std::nullopt},
        {"port null", R"({"hosts":[)" + host_json("null") + "]}", std::nullopt},
        {"port as text", R"({"hosts":[)" + host_json("\"9777\"") + "]}", std::nullopt},
        {"missing paired", R"({"hosts":[{"name":"Desk","addr":"192.168.1.5","port":9777,"fp_hex":")" + kFpA + R"("}]})",
         std::nullopt},
        {"paired as number", R"({"hosts":[{"name":"D","addr":"a","port":1,"fp_hex":"f","paired":1}]})", std::nullopt},
        {"key case matters", R"({"hosts":[{"Name":"D","addr":"a","port":1,"fp_hex":"f","paired":true}]})",
         std::nullopt},
        {"duplicate key in entry", R"({"hosts":[)" + host_json("9777", R"(,"name":"Other")") + "]}", std::nullopt},
        {"duplicate hosts", R"({"hosts":[],"hosts":[]})", std::nullopt},
        {"no hosts key", R"({"hostz":[]})", std::nullopt},
        {"hosts not a list", R"({"hosts":{}})", std::nullopt},
        {"one bad entry spoils all", R"({"hosts":[)" + host_json() + "," + host_json("70000") + "]}", std::nullopt},
        {"short entry array", R"({"hosts":[["Desk","192.168.1.5",9777,"x"]]})", std::nullopt},
        {"long entry array", R"({"hosts":[["Desk","192.168.1.5",9777,"x",true,1]]})", std::nullopt},
        {"text after the object", R"({"hosts":[]} x)", std::nullopt},
        {"two objects", R"({"hosts":[]}{"hosts":[]})", std::nullopt},
        {"truncated", R"({"hosts":[)" + host_json().substr(0, 20), std::nullopt},
        {"empty text", "", std::nullopt},
        {"not UTF-8", "{\"hosts\":[{\"name\":\"\xff\",\"addr\":\"a\",\"port\":1,\"fp_hex\":\"f\",\"paired\":true}]}",
         std::nullopt},
        {"comment", "{\"hosts\":[] /* no */}", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF" + write_known_hosts(desk), std::nullopt},
        {"byte-order mark after blanks", " \xEF\xBB\xBF{\"hosts\":[]}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_known_hosts(c.text), c.expected) << c.label << ": " << c.text;
}

// ---- files on disk -----------------------------------------------------------

TEST(TrustFiles, LoadsGiveEmptyOrDefaultsOnAnyFailure) {
    TempDir dir;
    // Nothing has been written yet, so these two loads cover the missing files.
    EXPECT_EQ(KnownHosts::load_from(dir.path()), KnownHosts{});
    EXPECT_EQ(Settings::load_from(dir.path()), Settings::defaults());

    // Both texts are well-formed JSON that fails on a value: 70000 does not fit a port, and 1280.0
    // is not accepted as an integer width. The valid height of 720 must not survive either, since
    // the result has to equal the defaults as a whole.
    write_file(dir.path() / kKnownHostsFile, R"({"hosts":[)" + host_json("70000") + "]}");
    write_file(dir.path() / kSettingsFile, R"({"width":1280.0,"height":720})");
    EXPECT_EQ(KnownHosts::load_from(dir.path()), KnownHosts{});
    EXPECT_EQ(Settings::load_from(dir.path()), Settings::defaults());

    // A directory where the file should be is just as unreadable.
    fs::remove(dir.path() / kKnownHostsFile);
    // Opening a directory for reading can succeed on Linux and fail only at the read, so this
    // takes a different path from the missing file.
    fs::create_directory(dir.path() / kKnownHostsFile);
    EXPECT_EQ(KnownHosts::load_from(dir.path()), KnownHosts{});
}

TEST(TrustFiles, SaveCreatesTheDirectoryAndDropsUnknownKeys) {
    TempDir dir;
    const auto config = dir.path() / "a" / "b";
    // One unknown key sits beside the list and one inside the entry, so both levels are covered.
    write_file(config / kKnownHostsFile, R"({"extra":1,"hosts":[)" + host_json("9777", R"(,"x":2)") + "]}");
    write_file(config / kSettingsFile, R"({"width":1280,"future":"yes"})");

    auto hosts = KnownHosts::load_from(config);
    ASSERT_EQ(hosts.hosts.size(), 1u);
    ASSERT_TRUE(hosts.save_to(config));
    // The expected text is produced from the loaded list, which has no place for the extra keys,
    // so equality shows that they are gone from the file.
    EXPECT_EQ(read_file(config / kKnownHostsFile), write_known_hosts(hosts));
    Settings::load_from(config).save_to(config);
    EXPECT_EQ(read_file(config / kSettingsFile), write_settings(with([](Settings& s) { s.width = 1280; })));

    // A fresh directory chain is made on the way.
    const auto fresh = dir.path() / "new" / ".config" / "kestrolan";
    ASSERT_TRUE(KnownHosts{}.save_to(fresh));
    // An empty list is still written out in full, giving a later load a valid object to read.
    EXPECT_EQ(read_file(fresh / kKnownHostsFile), "{\n  \"hosts\": []\n}");
    Settings{}.save_to(dir.path() / "other");
    EXPECT_EQ(Settings::load_from(dir.path() / "other"), Settings{});

    // Only the two files are left: no temporary file survives a save.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(config)) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST(TrustFiles, SaveReportsWhatCannotBeWritten) {
    TempDir dir;
    // A regular file in the middle of the path makes creating the directory fail even for root,
    // which removing write permission would not.
    write_file(dir.path() / "blocker", "a file, not a directory");
    auto saved = KnownHosts{}.save_to(dir.path() / "blocker" / "kestrolan");
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().full_text().find("os error"), std::string::npos) << saved.error().full_text();
    // The error carries a single link, with no further context wrapped around it.
    EXPECT_EQ(saved.error().chain().size(), 1u);

    // The settings stay silent about the same failure.
    Settings{}.save_to(dir.path() / "blocker" / "kestrolan");
    EXPECT_EQ(read_file(dir.path() / "blocker"), "a file, not a directory");
}

// A write that runs out of room must leave the old file whole: a truncated
// known-hosts file would load as an empty list and the next save would make
// the loss permanent.
TEST(TrustFiles, FailedWriteKeepsTheOldFile) {
    TempDir dir;
    const KnownHosts old{{{"Desk", "192.168.1.5", 9777, kFpA, true}}};
    ASSERT_TRUE(old.save_to(dir.path()));

    KnownHosts bigger = old;
    // The addresses alone take 200 × 8 = 1600 bytes, so the new text is sure to pass the 512-byte
    // limit set below.
    for (int i = 0; i < 200; ++i) bigger.hosts.push_back({"Host " + std::to_string(i), "10.0.0.1", 1, kFpB, false});

    rlimit saved_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    // By default SIGXFSZ kills the process when a write passes the size limit. With the signal
    // ignored, the write fails with EFBIG instead, and save_to gets to report it.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_limit;
    // Only the soft limit is lowered. The hard limit stays as it was, which lets an unprivileged
    // process raise the soft one again afterwards.
    small.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = bigger.save_to(dir.path());
    // The limit and the handler are put back before any assertion, because a failing ASSERT
    // returns at once and would leave later tests, and the test log, under the 512-byte limit.
    setrlimit(RLIMIT_FSIZE, &saved_limit);
    signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(result);
    EXPECT_EQ(KnownHosts::load_from(dir.path()), old);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

// ---- upsert ------------------------------------------------------------------

TEST(KnownHostsUpsert, UpdatesByExactFingerprintOrAppends) {
    struct Case {
        const char* label;
        KnownHost incoming;
        std::vector<KnownHost> expected;
    };
    const KnownHost first{"Desk", "192.168.1.5", 9777, kFpA, true};
    const KnownHost second{"Couch", "192.168.1.6", 9777, kFpB, false};
    // Differs from kFpA only in letter case, to show that fingerprints are compared byte for byte.
    std::string upper_a = kFpA;
    std::ranges::transform(upper_a, upper_a.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    // A match replaces name, address and port in place and keeps the entry's position. The paired
    // flag only goes up: true with an incoming false stays true, while false with an incoming true
    // becomes true.
    const Case cases[] = {
        {"paired stays paired, rest replaced",
         {"Study", "10.0.0.9", 5000, kFpA, false},
         {{"Study", "10.0.0.9", 5000, kFpA, true}, second}},
        {"trusted becomes paired",
         {"Couch", "192.168.1.6", 9778, kFpB, true},
         {first, {"Couch", "192.168.1.6", 9778, kFpB, true}}},
        {"upper-case fingerprint is another host",
         {"Desk", "192.168.1.5", 9777, upper_a, false},
         {first, second, {"Desk", "192.168.1.5", 9777, upper_a, false}}},
        {"new host appended", {"New", "10.0.0.1", 1, "", false}, {first, second, {"New", "10.0.0.1", 1, "", false}}},
    };
    for (const auto& c : cases) {
        // The list is built afresh for each case, so no case sees what an earlier one changed.
        KnownHosts list{{first, second}};
        list.upsert(c.incoming);
        EXPECT_EQ(list.hosts, c.expected) << c.label;
    }

    // Only the first of two equal fingerprints is touched.
    KnownHosts doubled{{first, first}};
    doubled.upsert({"Renamed", "1.1.1.1", 1, kFpA, false});
    EXPECT_EQ(doubled.hosts[0].name, "Renamed");
    EXPECT_EQ(doubled.hosts[1], first);
}

}  // namespace
}  // namespace kestrolan::desktop::trust
