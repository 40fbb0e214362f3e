#include "trust/known_hosts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "testing/log_capture.h"

namespace kestrolan::desktop::trust {
namespace {

namespace fs = std::filesystem;

const std::string kFpA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kFpB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kestrolan-trust-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// ---- written form ----------------------------------------------------------

TEST(TrustFiles, WritesTheExactPrettyForm) {
    EXPECT_EQ(write_known_hosts({}), "{\n  \"hosts\": []\n}");
    EXPECT_EQ(write_known_hosts({{{"Desk \"A\"\\", "192.168.1.5", 9777, kFpA, true},
                                  {"Wohnzimmer\t\x01", "10.0.0.2", 0, "", false}}}),
              "{\n"
              "  \"hosts\": [\n"
              "    {\n"
              "      \"name\": \"Desk \\\"A\\\"\\\\\",\n"
              "      \"addr\": \"192.168.1.5\",\n"
              "      \"port\": 9777,\n"
              "      \"fp_hex\": \"" +
                  kFpA +
                  "\",\n"
                  "      \"paired\": true\n"
                  "    },\n"
                  "    {\n"
                  "      \"name\": \"Wohnzimmer\\t\\u0001\",\n"
                  "      \"addr\": \"10.0.0.2\",\n"
                  "      \"port\": 0,\n"
                  "      \"fp_hex\": \"\",\n"
                  "      \"paired\": false\n"
                  "    }\n"
                  "  ]\n"
                  "}");
    EXPECT_EQ(write_settings({4294967295u, 1, 2, 3, "ps5", "gamescope", false, true}),
              "{\n"
              "  \"width\": 4294967295,\n"
              "  \"height\": 1,\n"
              "  \"refresh_hz\": 2,\n"
              "  \"bitrate_kbps\": 3,\n"
              "  \"gamepad\": \"ps5\",\n"
              "  \"compositor\": \"gamescope\",\n"
              "  \"inhibit_shortcuts\": false,\n"
              "  \"mic_enabled\": true\n"
              "}");
}

TEST(TrustFiles, WritesNonAsciiTextAsUtf8AndRoundTrips) {
    KnownHosts hosts{{{"Büro – 書斎", "192.168.1.5", 65535, kFpA, false}}};
    const std::string text = write_known_hosts(hosts);
    EXPECT_NE(text.find("\"Büro – 書斎\""), std::string::npos) << text;
    EXPECT_EQ(parse_known_hosts(text), hosts);
    EXPECT_EQ(parse_settings(write_settings(Settings::defaults())), Settings::defaults());
}

// ---- read form -------------------------------------------------------------

std::string host_json(std::string_view port = "9777", std::string_view extra = "") {
    return std::format(R"({{"name":"Desk","addr":"192.168.1.5","port":{},"fp_hex":"{}","paired":true{}}})", port, kFpA,
                       extra);
}

struct KnownHostsCase {
    const char* label;
    std::string text;
    std::optional<KnownHosts> expected;
};

TEST(TrustFiles, ReadsKnownHostsStrictly) {
    const KnownHosts desk{{{"Desk", "192.168.1.5", 9777, kFpA, true}}};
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
    };
    for (const auto& c : cases) EXPECT_EQ(parse_known_hosts(c.text), c.expected) << c.label << ": " << c.text;
}

struct SettingsCase {
    const char* label;
    std::string text;
    std::optional<Settings> expected;
};

Settings with(auto change) {
    Settings s;
    change(s);
    return s;
}

TEST(TrustFiles, ReadsSettingsWithDefaultsForMissingKeys) {
    const SettingsCase cases[] = {
        {"only width", R"({"width":1280})", with([](Settings& s) { s.width = 1280; })},
        {"empty object", "{}", Settings{}},
        {"all keys",
         R"({"width":1,"height":2,"refresh_hz":3,"bitrate_kbps":4,"gamepad":"xbox","compositor":"kwin",)"
         R"("inhibit_shortcuts":false,"mic_enabled":true})",
         Settings{1, 2, 3, 4, "xbox", "kwin", false, true}},
        {"names kept unchecked", R"({"gamepad":"Nonsense","compositor":""})", with([](Settings& s) {
             s.gamepad = "Nonsense";
             s.compositor = "";
         })},
        {"largest u32", R"({"bitrate_kbps":4294967295})", with([](Settings& s) { s.bitrate_kbps = 4294967295u; })},
        {"unknown keys skipped", R"({"theme":{"dark":true},"height":720})", with([](Settings& s) { s.height = 720; })},
        {"array form, trailing defaults", "[1920,1080,60]", with([](Settings& s) {
             s.width = 1920;
             s.height = 1080;
             s.refresh_hz = 60;
         })},
        {"width -1", R"({"width":-1})", std::nullopt},
        {"width 1280.0", R"({"width":1280.0})", std::nullopt},
        {"width 1e3", R"({"width":1e3})", std::nullopt},
        {"width above u32", R"({"width":4294967296})", std::nullopt},
        {"width null", R"({"width":null})", std::nullopt},
        {"bool as text", R"({"mic_enabled":"true"})", std::nullopt},
        {"duplicate key", R"({"width":1,"width":2})", std::nullopt},
        {"array form too long", "[0,0,0,0,\"auto\",\"auto\",true,false,1]", std::nullopt},
        {"array form wrong type", "[\"1920\"]", std::nullopt},
        {"not an object", "1280", std::nullopt},
        {"trailing comma", R"({"width":1,})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text), c.expected) << c.label << ": " << c.text;
}

// ---- files on disk -----------------------------------------------------------

TEST(TrustFiles, LoadsGiveEmptyOrDefaultsOnAnyFailure) {
    TempDir dir;
    EXPECT_EQ(KnownHosts::load_from(dir.path()), KnownHosts{});
    EXPECT_EQ(Settings::load_from(dir.path()), Settings::defaults());

    write_file(dir.path() / kKnownHostsFile, R"({"hosts":[)" + host_json("70000") + "]}");
    write_file(dir.path() / kSettingsFile, R"({"width":1280.0,"height":720})");
    EXPECT_EQ(KnownHosts::load_from(dir.path()), KnownHosts{});
    EXPECT_EQ(Settings::load_from(dir.path()), Settings::defaults());

    // A directory where the file should be is just as unreadable.
    fs::remove(dir.path() / kKnownHostsFile);
    fs::create_directory(dir.path() / kKnownHostsFile);
    EXPECT_EQ(KnownHosts::load_from(dir.path()), KnownHosts{});
}

TEST(TrustFiles, SaveCreatesTheDirectoryAndDropsUnknownKeys) {
    TempDir dir;
    const auto config = dir.path() / "a" / "b";
    write_file(config / kKnownHostsFile, R"({"extra":1,"hosts":[)" + host_json("9777", R"(,"x":2)") + "]}");
    write_file(config / kSettingsFile, R"({"width":1280,"future":"yes"})");

    auto hosts = KnownHosts::load_from(config);
    ASSERT_EQ(hosts.hosts.size(), 1u);
    ASSERT_TRUE(hosts.save_to(config));
    EXPECT_EQ(read_file(config / kKnownHostsFile), write_known_hosts(hosts));
    Settings::load_from(config).save_to(config);
    EXPECT_EQ(read_file(config / kSettingsFile), write_settings(with([](Settings& s) { s.width = 1280; })));

    // A fresh directory chain is made on the way.
    const auto fresh = dir.path() / "new" / ".config" / "kestrolan";
    ASSERT_TRUE(KnownHosts{}.save_to(fresh));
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
    write_file(dir.path() / "blocker", "a file, not a directory");
    auto saved = KnownHosts{}.save_to(dir.path() / "blocker" / "kestrolan");
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().full_text().find("os error"), std::string::npos) << saved.error().full_text();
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
    for (int i = 0; i < 200; ++i) bigger.hosts.push_back({"Host " + std::to_string(i), "10.0.0.1", 1, kFpB, false});

    rlimit saved_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_limit;
    small.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = bigger.save_to(dir.path());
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
    std::string upper_a = kFpA;
    std::ranges::transform(upper_a, upper_a.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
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

// ---- fingerprint text ------------------------------------------------------

TEST(FingerprintText, HexAndParseAgree) {
    EXPECT_EQ(hex(Fingerprint{}), std::string(64, '0'));
    Fingerprint counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 8 + 1);
    const std::string counting_hex = "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9";
    EXPECT_EQ(hex(counting), counting_hex);

    std::string upper = counting_hex;
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    const std::pair<std::string, std::optional<Fingerprint>> cases[] = {
        {counting_hex, counting},
        {upper, counting},
        {std::string(64, 'f'),
         [] {
             Fingerprint f;
             f.fill(0xff);
             return f;
         }()},
        {counting_hex.substr(1), std::nullopt},
        {counting_hex + "0", std::nullopt},
        {"", std::nullopt},
        {"+" + counting_hex.substr(1), std::nullopt},
        {"-" + counting_hex.substr(1), std::nullopt},
        {counting_hex.substr(0, 63) + "g", std::nullopt},
        {counting_hex.substr(0, 62) + " 1", std::nullopt},
        {counting_hex.substr(0, 62) + "\xc3\xa9", std::nullopt},  // é: two bytes, still not a digit
        {"0x" + counting_hex.substr(2), std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_hex32(text), expected) << text;
}

// ---- configuration directory -------------------------------------------------

TEST(ConfigDir, JoinsHomeOrExplainsWhyNot) {
    EXPECT_EQ(config_dir_for_home("/home/deck"), fs::path("/home/deck/.config/kestrolan"));
    EXPECT_EQ(config_dir_for_home("/home/deck/"), fs::path("/home/deck/.config/kestrolan"));
    EXPECT_EQ(config_dir_for_home(""), fs::path(".config/kestrolan"));

    auto unset = config_dir_for_home(nullptr);
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().full_text(), "HOME unset: environment variable not found");
    EXPECT_EQ(unset.error().outermost(), "HOME unset");

    auto bad = config_dir_for_home("/home/\xff");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain().size(), 2u);
    EXPECT_EQ(bad.error().outermost(), "HOME unset");
    EXPECT_TRUE(bad.error().chain()[1].starts_with("environment variable was not valid unicode: \""));
}

TEST(ConfigDir, OperationsFollowHome) {
    TempDir dir;
    {
        ScopedEnv home("HOME", dir.path().c_str());
        const KnownHosts desk{{{"Desk", "192.168.1.5", 9777, kFpA, true}}};
        ASSERT_TRUE(desk.save());
        EXPECT_TRUE(fs::exists(dir.path() / ".config/kestrolan" / kKnownHostsFile));
        EXPECT_EQ(KnownHosts::load(), desk);
        Settings{.width = 640}.save();
        EXPECT_EQ(Settings::load().width, 640u);
    }
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(KnownHosts::load(), KnownHosts{});
    EXPECT_EQ(Settings::load(), Settings{});
    auto saved = KnownHosts{}.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full_text(), "HOME unset: environment variable not found");
    Settings{}.save();  // silently nothing
    auto identity = load_or_create_identity([]() -> std::expected<ClientIdentity, std::string> {
        ADD_FAILURE() << "no identity may be made without a directory";
        return ClientIdentity{};
    });
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().full_text(), "HOME unset: environment variable not found");
}

// ---- identity ------------------------------------------------------------------

class IdentityTest : public ::testing::Test {
protected:
    IdentityGenerator counting_generator() {
        return [this]() -> std::expected<ClientIdentity, std::string> {
            ++generated_;
            return ClientIdentity{"CERT " + std::to_string(generated_) + "\n", "KEY " + std::to_string(generated_)};
        };
    }
    fs::path cert() const { return dir_.path() / kCertFile; }
    fs::path key() const { return dir_.path() / kKeyFile; }

    TempDir dir_;
    int generated_ = 0;
};

TEST_F(IdentityTest, StoredFilesAreReturnedUnchecked) {
    write_file(cert(), "");
    write_file(key(), "");
    EXPECT_EQ(load_or_create_identity_in(dir_.path(), counting_generator()), (ClientIdentity{"", ""}));
    write_file(cert(), "not a certificate\r\n");
    write_file(key(), "-----BEGIN PRIVATE KEY-----\nxyz");
    EXPECT_EQ(load_or_create_identity_in(dir_.path(), counting_generator()),
              (ClientIdentity{"not a certificate\r\n", "-----BEGIN PRIVATE KEY-----\nxyz"}));
    EXPECT_EQ(generated_, 0);
}

TEST_F(IdentityTest, MissingOrUnreadableHalfMakesANewPair) {
    struct Case {
        const char* label;
        std::optional<std::string> cert, key;
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt},
        {"certificate without key", "OLD CERT", std::nullopt},
        {"key without certificate", std::nullopt, "OLD KEY"},
        {"key not UTF-8", "OLD CERT", "\xff\xfe"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(cert(), ec);
        fs::remove(key(), ec);
        if (c.cert) write_file(cert(), *c.cert);
        if (c.key) {
            write_file(key(), *c.key);
            fs::permissions(key(), fs::perms(0644));
        }
        testing::LogCapture capture("info");
        const int before = generated_;
        auto identity = load_or_create_identity_in(dir_.path(), counting_generator());
        ASSERT_TRUE(identity) << c.label;
        EXPECT_EQ(generated_, before + 1) << c.label;
        EXPECT_EQ(read_file(cert()), identity->cert_pem) << c.label;
        EXPECT_EQ(read_file(key()), identity->key_pem) << c.label;
        EXPECT_EQ(fs::status(key()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << c.label;
        EXPECT_EQ(capture.count("kestrolan_client::trust: generated client identity cert=" + cert().string()), 1u)
            << c.label;
        // The next start finds the stored pair.
        EXPECT_EQ(load_or_create_identity_in(dir_.path(), counting_generator()), identity);
        EXPECT_EQ(generated_, before + 1) << c.label;
    }
}

TEST_F(IdentityTest, FailuresCarryTheirReason) {
    auto failed = load_or_create_identity_in(dir_.path(), []() -> std::expected<ClientIdentity, std::string> {
        return std::unexpected("self-signed cert: no");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_text(), "generate identity: self-signed cert: no");
    EXPECT_FALSE(fs::exists(cert()));

    write_file(dir_.path() / "file", "x");
    auto unwritable = load_or_create_identity_in(dir_.path() / "file" / "sub", counting_generator());
    ASSERT_FALSE(unwritable);
    EXPECT_NE(unwritable.error().full_text().find("os error"), std::string::npos);
}

}  // namespace
}  // namespace kestrolan::desktop::trust
