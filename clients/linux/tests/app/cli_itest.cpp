// The kestrolan program as a user meets it: its command line, what it
// writes and how it exits.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/file_io.h"
#include "quic/identity.h"
#include "testing/pair_host.h"
#include "testing/quic_host.h"
#include "testing/silent_port.h"
#include "testing/subprocess.h"
#include "trust/fingerprint_text.h"
#include "trust/known_hosts.h"

namespace kestrolan::desktop {
namespace {

namespace fs = std::filesystem;
using testing::EnvChanges;
using testing::ProcessResult;

// "2025-01-31T08:15:02.123456Z" followed by `rest`.
bool is_plain_log_line(std::string_view line, std::string_view rest) {
    constexpr std::string_view kStamp = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    // Equal lengths plus a matching tail mean that `rest` starts right after the 27-character
    // stamp. They also keep line[i] in range in the loop, as a shorter line has already been
    // turned away.
    if (line.size() != kStamp.size() + rest.size() || !line.ends_with(rest)) return false;
    for (std::size_t i = 0; i < kStamp.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        // A 'd' in the pattern takes any digit; every other character stands for itself.
        if (kStamp[i] == 'd' ? !digit : line[i] != kStamp[i]) return false;
    }
    return true;
}

// Gives each test an empty home directory and runs the real program in it. Runs within one test
// share that directory, so what one run saves the next one finds.
class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kestrolan-cli-XXXXXX").string();
        home_ = mkdtemp(pattern.data());
    }
    void TearDown() override { fs::remove_all(home_); }

    // Runs the program with a private HOME and no display, so that the
    // window road ends at once instead of opening a window.
    ProcessResult run(std::vector<std::string> args, EnvChanges env = {}) {
        args.insert(args.begin(), KESTROLAN_BINARY);
        // try_emplace leaves an entry the caller has set, so `env` wins over these defaults. An
        // entry of nullopt takes the variable out of the program's environment: {"NO_COLOR",
        // nullopt} runs without it, while {"NO_COLOR", ""} has it set but empty.
        env.try_emplace("HOME", home_.string());
        env.try_emplace("DISPLAY", std::nullopt);
        env.try_emplace("WAYLAND_DISPLAY", std::nullopt);
        env.try_emplace("NO_COLOR", "1");
        env.try_emplace("SPDLOG_LEVEL", std::nullopt);
        return testing::run_process(args, env);
    }

    fs::path home_;
};

// Each case must end with its one line on standard error and nothing saved. In the second, the
// argument after --connect is itself an option and so does not count as a value; in the third the
// target is good, and it is the client identity that cannot be had.
TEST_F(Cli, PairingWithoutAUsableTargetFails) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        EnvChanges env;
        std::string err;
    };
    const Case cases[] = {
        {"no --connect", {"--pair", "1234"}, {}, "--pair requires --connect host[:port]\n"},
        {"--connect without value",
         {"--pair", "1234", "--connect", "--name", "Deck"},
         {},
         "--pair requires --connect host[:port]\n"},
        {"HOME unset",
         {"--pair", "1234", "--connect", "127.0.0.1"},
         {{"HOME", std::nullopt}},
         "client identity: HOME unset: environment variable not found\n"},
    };
    for (const auto& c : cases) {
        const auto result = run(c.args, c.env);
        EXPECT_EQ(result.exit_code, 1) << c.label;
        EXPECT_EQ(result.err, c.err) << c.label;
        EXPECT_EQ(result.out, "") << c.label;
        EXPECT_FALSE(fs::exists(home_ / ".config")) << c.label;
    }
}

// `--pair` without a value of its own means the window: here it fails to
// find a display, which proves the road taken.
TEST_F(Cli, PairWithoutValueTakesTheWindowRoad) {
    const std::vector<std::vector<std::string>> cases = {
        {"--pair", "--connect", "127.0.0.1"},
        {"--connect", "127.0.0.1", "--pair"},
        {"--name", "Deck", "--host-label", "Desk"},
    };
    for (const auto& args : cases) {
        const auto result = run(args);
        EXPECT_EQ(result.exit_code, 1) << ::testing::PrintToString(args);
        EXPECT_NE(result.out.find("Failed to open display"), std::string::npos) << result.out;
        // Both "--pair requires" and "pairing failed" contain this word, so neither may have been
        // written.
        EXPECT_EQ(result.err.find("pair"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(home_ / ".config"));
    }
}

// With no arguments and no display each run fails in the same way, with status 1. The environment
// may change only whether the warning about it is shown and whether the output is coloured.
TEST_F(Cli, LogLinesFollowTheEnvironment) {
    struct Case {
        const char* label;
        EnvChanges env;
        bool warn_shown;
        bool colour;
    };
    const Case cases[] = {
        {"defaults without colour", {}, true, false},
        {"debug", {{"SPDLOG_LEVEL", "debug"}}, true, false},
        {"error hides warnings", {{"SPDLOG_LEVEL", "error"}}, false, false},
        {"invalid directive means info", {{"SPDLOG_LEVEL", "nonsense=loud"}}, true, false},
        {"set but empty logs nothing", {{"SPDLOG_LEVEL", ""}}, false, false},
        {"empty NO_COLOR keeps colour", {{"NO_COLOR", ""}}, true, true},
        {"NO_COLOR unset gives colour", {{"NO_COLOR", std::nullopt}}, true, true},
    };
    for (const auto& c : cases) {
        const auto result = run({}, c.env);
        EXPECT_EQ(result.exit_code, 1) << c.label;
        if (!c.warn_shown) {
            EXPECT_EQ(result.out, "") << c.label;
            continue;
        }
        EXPECT_NE(result.out.find("Failed to open display"), std::string::npos) << c.label << ": " << result.out;
        EXPECT_EQ(result.out.find('\x1b') != std::string::npos, c.colour) << c.label << ": " << result.out;
        if (c.colour) continue;
        std::size_t matching = 0;
        // Splits by hand and keeps a last line without a newline: for "a\nb" `start` goes 0, 2, 3
        // and the lines are "a" and "b". When `end` is npos, substr stops at the end of the text.
        for (std::size_t start = 0; start < result.out.size();) {
            const auto end = result.out.find('\n', start);
            const auto line = result.out.substr(start, end - start);
            if (is_plain_log_line(line, "  WARN Gtk: Failed to open display")) ++matching;
            start = end == std::string::npos ? result.out.size() : end + 1;
        }
        EXPECT_EQ(matching, 1u) << c.label << ": " << result.out;
    }
}

// A host that never answers: the attempt ends with the time-out (after the
// QUIC handshake's 8 s idle limit, well inside the 90 s one of pairing),
// not with a transport text.
TEST_F(Cli, PairingASilentHostTimesOut) {
    const testing::SilentPort quiet;
    ASSERT_NE(quiet.port(), 0);
    const std::string target = "127.0.0.1:" + std::to_string(quiet.port());

    const auto result = run({"--pair", "1234", "--connect", target});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "pairing failed: Timeout (wrong PIN, or pairing not armed on the host?)\n");
    EXPECT_EQ(result.out.find("paired"), std::string::npos) << result.out;
    // Looks for the hosts file alone, not for .config as the tests above do: the client identity
    // may have been stored there before the attempt.
    EXPECT_FALSE(fs::exists(home_ / ".config" / "kestrolan" / trust::kKnownHostsFile));
}

// Pairing end to end against the loopback test host.
class CliPairing : public Cli {
protected:
    // The fingerprint comes from the same identity the host is started with, so tests can compare
    // what the program prints and saves with host_fp_. A failed ASSERT here keeps the test body
    // from running, so the bodies use host_ without checking it.
    void SetUp() override {
        Cli::SetUp();
        auto identity = quic::generate_identity();
        ASSERT_TRUE(identity);
        auto fp = quic::fingerprint_of_pem(identity->cert_pem);
        ASSERT_TRUE(fp);
        host_fp_ = *fp;
        testing::PairHostScript script;
        script.pin = "4711";
        auto host = testing::QuicTestHost::start(testing::pair_host_handler(std::move(script), record_, host_fp_),
                                                 {.identity = *identity, .foreign_key_pem = std::nullopt});
        ASSERT_TRUE(host) << host.error();
        host_ = std::move(*host);
        target_ = "127.0.0.1:" + std::to_string(host_->port());
    }

    std::shared_ptr<testing::PairHostRecord> record_ = std::make_shared<testing::PairHostRecord>();
    std::unique_ptr<testing::QuicTestHost> host_;
    quic::Fingerprint host_fp_{};
    std::string target_;
};

TEST_F(CliPairing, RightPinPairsAndSavesTheHost) {
    const auto config = home_ / ".config" / "kestrolan";
    // The host's PIN is 4711, so success shows that the space and the tab around it are dropped.
    // No --name is given, hence the default "Steam Deck" expected below.
    const auto result =
        run({"--connect", target_, "--pair", " 4711\t", "--host-label", "Büro PC"}, {{"SPDLOG_LEVEL", "debug"}});
    ASSERT_EQ(result.exit_code, 0) << result.err << result.out;
    EXPECT_EQ(result.err, "");

    // Every line but the last is a log line in the plain form; the last one
    // is the result.
    const std::string paired = "paired " + target_ + " fp=" + trust::hex(host_fp_) + "\n";
    // Has to hold before the sizes are subtracted below: with a shorter output the unsigned
    // difference would wrap.
    ASSERT_TRUE(result.out.ends_with(paired)) << result.out;
    const std::string log = result.out.substr(0, result.out.size() - paired.size());
    std::size_t generated = 0;
    for (std::size_t start = 0; start < log.size();) {
        const auto end = log.find('\n', start);
        ASSERT_NE(end, std::string::npos) << log;
        const std::string line = log.substr(start, end - start);
        // Tests the stamp only, as the line's own tail after 27 characters serves as `rest`. The
        // min keeps substr from throwing on a shorter line, which then fails on its length.
        EXPECT_TRUE(is_plain_log_line(line, line.substr(std::min<std::size_t>(27, line.size())))) << line;
        if (is_plain_log_line(line, "  INFO kestrolan_client::trust: generated client identity cert=" +
                                        (config / "client-cert.pem").string())) {
            ++generated;
        }
        start = end + 1;
    }
    // The home directory was empty, so the identity has to be made, and made once.
    EXPECT_EQ(generated, 1u) << log;
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);

    EXPECT_EQ(record_->with([](auto& r) { return r.client_name; }), "Steam Deck");
    EXPECT_TRUE(record_->with([](auto& r) { return r.proof_valid; }));
    // Comparing the whole list also rules out a second entry. The label is kept as typed, umlaut
    // included, and address and port are stored apart.
    EXPECT_EQ(trust::KnownHosts::load_from(config).hosts,
              (std::vector<trust::KnownHost>{{"Büro PC", "127.0.0.1", host_->port(), trust::hex(host_fp_), true}}));
    struct stat key_stat{};
    ASSERT_EQ(stat((config / "client-key.pem").c_str(), &key_stat), 0);
    // st_mode also carries the file type; the mask leaves the permission bits. Only the owner may
    // read or write the key.
    EXPECT_EQ(key_stat.st_mode & 0777, 0600u);
    // The host saw the identity that was stored.
    auto stored = config::read_text_file(config / "client-cert.pem");
    ASSERT_TRUE(stored);
    EXPECT_EQ(record_->with([](auto& r) { return r.client_fingerprint; }), quic::fingerprint_of_pem(*stored).value());
}

// The recorded name proves that the program reached the host, so the failure comes from the
// pairing itself. That is also why the text says Crypto here and Timeout for the silent host.
TEST_F(CliPairing, WrongPinFailsAndSavesNothing) {
    const auto result = run({"--pair", "1234", "--connect", target_, "--name", "Laptop"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "pairing failed: Crypto (wrong PIN, or pairing not armed on the host?)\n");
    EXPECT_EQ(result.out.find("paired"), std::string::npos) << result.out;
    EXPECT_EQ(record_->with([](auto& r) { return r.client_name; }), "Laptop");
    EXPECT_FALSE(fs::exists(home_ / ".config" / "kestrolan" / trust::kKnownHostsFile));
}

}  // namespace
}  // namespace kestrolan::desktop
