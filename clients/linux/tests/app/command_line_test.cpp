/*
 * Checks how command-line arguments become a pairing: looking up an option's value, splitting the
 * target into host and port, then the pairing run with its output, exit status and saved host. The
 * first two are tables of inputs and expected results. The run gets its identity and pairing steps
 * as functions, so the fixture passes in fakes that record their arguments and give a chosen
 * answer. Saving is real and follows HOME, which the fixture points at a temporary directory for
 * the length of each test.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/log_capture.h"
#include "trust/known_hosts.h"

namespace kestrolan::desktop {
namespace {

namespace fs = std::filesystem;

// An argument that starts with "--" is never taken as a value, while "-5" and the empty string
// are. The option must match exactly, in case and without "=", and the value comes back untrimmed:
// " 12 " keeps its spaces, and trimming a PIN is left to the pairing run.
TEST(ArgValue, TakesTheArgumentAfterTheFirstOccurrence) {
    struct Case {
        std::vector<std::string> args;
        std::string_view option;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {{"kestrolan", "--pair", "1234"}, "--pair", "1234"},
        {{"kestrolan", "--connect", "h", "--pair", " 12 "}, "--pair", " 12 "},
        {{"kestrolan", "--pair"}, "--pair", std::nullopt},
        {{"kestrolan", "--pair", "--connect", "h"}, "--pair", std::nullopt},
        {{"kestrolan", "--pair", "-5"}, "--pair", "-5"},
        {{"kestrolan", "--pair", ""}, "--pair", ""},
        {{"kestrolan", "--pair", "--", "1"}, "--pair", std::nullopt},
        {{"kestrolan", "--pair", "--x", "--pair", "1"}, "--pair", std::nullopt},  // the second is never looked at
        {{"kestrolan", "--pair", "1", "--pair", "2"}, "--pair", "1"},
        {{"kestrolan", "--Pair", "1", "--pair=2"}, "--pair", std::nullopt},
        {{"--pair", "1"}, "--pair", "1"},  // the program path counts as an argument
        {{}, "--pair", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(arg_value_in(c.args, c.option), c.value) << ::testing::PrintToString(c.args);
    }
}

TEST(SplitHostPort, UsesTheLastColonAndFallsBackToTheDefaultPort) {
    const std::pair<std::string, HostAndPort> cases[] = {
        {"192.168.1.5", {"192.168.1.5", 9777}},
        {"192.168.1.5:47998", {"192.168.1.5", 47998}},
        {"192.168.1.5:abc", {"192.168.1.5", 9777}},
        {"192.168.1.5:70000", {"192.168.1.5", 9777}},
        {"192.168.1.5:65536", {"192.168.1.5", 9777}},
        {"192.168.1.5:65535", {"192.168.1.5", 65535}},
        {"192.168.1.5:", {"192.168.1.5", 9777}},
        {"192.168.1.5:+5000", {"192.168.1.5", 5000}},
        {"192.168.1.5:+", {"192.168.1.5", 9777}},
        {"192.168.1.5:-1", {"192.168.1.5", 9777}},
        {"192.168.1.5:++1", {"192.168.1.5", 9777}},
        {"192.168.1.5: 80", {"192.168.1.5", 9777}},
        {"192.168.1.5:0", {"192.168.1.5", 0}},
        {"192.168.1.5:0080", {"192.168.1.5", 80}},
        {"192.168.1.5:99999999999999999999", {"192.168.1.5", 9777}},
        {"[fe80::1]:9000", {"[fe80::1]", 9000}},
        {"fe80::1", {"fe80:", 1}},
        {" host :1", {" host ", 1}},
        {":5", {"", 5}},
        {"", {"", 9777}},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(split_host_port(value), expected) << value;
}

// Command-line pairing with the identity and the pairing itself faked; the
// saved hosts go to a temporary HOME.
class PairingRoad : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kestrolan-app-XXXXXX").string();
        home_ = mkdtemp(pattern.data());
        // Copied into a string because setenv may invalidate the pointer. An empty optional
        // records that HOME was not set at all, which differs from set but empty.
        if (const char* old = std::getenv("HOME")) old_home_ = old;
        setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        // HOME belongs to the whole process, so a later test would otherwise inherit the path of a
        // deleted directory.
        old_home_ ? setenv("HOME", old_home_->c_str(), 1) : unsetenv("HOME");
        fs::remove_all(home_);
    }

    struct PairCall {
        std::string host;
        std::uint16_t port;
        quic::ClientIdentity identity;
        std::string pin, name;
        std::chrono::nanoseconds timeout;
    };

    // The identity step reads identity_error_ when it is called, so a test sets that member before
    // the run. The pairing step notes its call before it answers, so failed attempts are counted
    // too. Both hold `this` and must not outlive the fixture.
    PairingDeps deps(std::expected<quic::Fingerprint, KestrolanError> answer) {
        return {
            [this]() -> std::expected<quic::ClientIdentity, AppError> {
                if (identity_error_) return std::unexpected(*identity_error_);
                return quic::ClientIdentity{"cert", "key"};
            },
            [this, answer](const std::string& host, std::uint16_t port, const quic::ClientIdentity& identity,
                           const std::string& pin, const std::string& name, std::chrono::nanoseconds timeout) {
                calls_.push_back({host, port, identity, pin, name, timeout});
                return answer;
            },
        };
    }

    // Output is cleared for each run, but calls_ keeps growing: a test with several runs looks at
    // the last entry or clears the list itself.
    int run(std::vector<std::string> args, std::expected<quic::Fingerprint, KestrolanError> answer) {
        args.insert(args.begin(), "kestrolan");
        out_.str({});
        err_.str({});
        return run_command_line_pairing(args, deps(answer), out_, err_);
    }

    static quic::Fingerprint fingerprint(std::uint8_t fill) {
        quic::Fingerprint f;
        f.fill(fill);
        return f;
    }

    fs::path home_;
    std::optional<std::string> old_home_;
    std::optional<AppError> identity_error_;
    std::vector<PairCall> calls_;
    std::ostringstream out_, err_;
};

TEST_F(PairingRoad, PairsAndSavesTheHostAsPaired) {
    ASSERT_EQ(run({"--pair", " \t1234\n", "--connect", "192.168.1.5"}, fingerprint(0xab)), 0);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].host, "192.168.1.5");
    EXPECT_EQ(calls_[0].port, 9777);
    EXPECT_EQ(calls_[0].identity, (quic::ClientIdentity{"cert", "key"}));
    EXPECT_EQ(calls_[0].pin, "1234");
    EXPECT_EQ(calls_[0].name, "Steam Deck");
    EXPECT_EQ(calls_[0].timeout, std::chrono::seconds(90));
    // Each of the 32 bytes prints as two digits, giving 64 characters.
    const std::string fp_ab = [] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += "ab";
        return s;
    }();
    EXPECT_EQ(out_.str(), "paired 192.168.1.5:9777 fp=" + fp_ab + "\n");
    EXPECT_EQ(err_.str(), "");
    EXPECT_EQ(trust::KnownHosts::load().hosts,
              (std::vector<trust::KnownHost>{{"192.168.1.5", "192.168.1.5", 9777, fp_ab, true}}));

    // Pairing the same host again under a label and port updates its entry.
    ASSERT_EQ(run({"--connect", "192.168.1.5:+5000", "--host-label", "Desk", "--name", "Laptop", "--pair", "1"},
                  fingerprint(0xab)),
              0);
    EXPECT_EQ(calls_.back().name, "Laptop");
    EXPECT_EQ(out_.str(), "paired 192.168.1.5:5000 fp=" + fp_ab + "\n");
    // Still one entry: the new label and port have replaced the old ones.
    EXPECT_EQ(trust::KnownHosts::load().hosts,
              (std::vector<trust::KnownHost>{{"Desk", "192.168.1.5", 5000, fp_ab, true}}));
}

// The cases that expect no pairing call still carry an answer that would succeed, so their failure
// must come from an earlier step. An error's context is printed ahead of its cause.
TEST_F(PairingRoad, FailuresWriteOneLineAndExitWithOne) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::optional<AppError> identity_error;
        std::expected<quic::Fingerprint, KestrolanError> answer;
        std::string err;
        std::size_t pair_calls;
    };
    const Case cases[] = {
        {"no connect", {"--pair", "1234"}, std::nullopt, fingerprint(1), "--pair requires --connect host[:port]\n", 0},
        {"connect without value",
         {"--pair", "1234", "--connect", "--name", "x"},
         std::nullopt,
         fingerprint(1),
         "--pair requires --connect host[:port]\n",
         0},
        {"identity",
         {"--pair", "1234", "--connect", "10.0.0.1"},
         AppError("environment variable not found").context("HOME unset"),
         fingerprint(1),
         "client identity: HOME unset: environment variable not found\n",
         0},
        {"wrong pin",
         {"--pair", "1234", "--connect", "10.0.0.1"},
         std::nullopt,
         std::unexpected(KestrolanError::crypto()),
         "pairing failed: Crypto (wrong PIN, or pairing not armed on the host?)\n",
         1},
        {"time-out",
         {"--pair", "1234", "--connect", "10.0.0.1:1"},
         std::nullopt,
         std::unexpected(KestrolanError::timeout()),
         "pairing failed: Timeout (wrong PIN, or pairing not armed on the host?)\n",
         1},
    };
    for (const auto& c : cases) {
        calls_.clear();
        // Assigning nullopt also clears the error left by the identity case, which would otherwise
        // stop the ones after it.
        identity_error_ = c.identity_error;
        EXPECT_EQ(run(c.args, c.answer), 1) << c.label;
        EXPECT_EQ(err_.str(), c.err) << c.label;
        EXPECT_EQ(out_.str(), "") << c.label;
        EXPECT_EQ(calls_.size(), c.pair_calls) << c.label;
        EXPECT_FALSE(fs::exists(home_ / ".config")) << c.label << ": something was saved";
    }
}

TEST_F(PairingRoad, AHostListThatCannotBeSavedDoesNotUndoThePairing) {
    // With a plain file in its place the .config directory cannot be created, so saving fails. The
    // temporary stream closes at the end of the statement, before the run starts.
    std::ofstream(home_ / ".config") << "a file where the directory should be";
    testing::LogCapture capture("warn");
    // The host has already accepted the client by then, so the run still reports success and the
    // failed save is only logged.
    EXPECT_EQ(run({"--pair", "1", "--connect", "10.0.0.1:1"}, fingerprint(0)), 0);
    EXPECT_EQ(out_.str(), "paired 10.0.0.1:1 fp=" + std::string(64, '0') + "\n");
    EXPECT_EQ(capture.count("could not save the paired host"), 1u);
}

}  // namespace
}  // namespace kestrolan::desktop
