#include "trust/identity_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../config/store_fixtures.h"
#include "testing/log_capture.h"

namespace kestrolan::desktop::trust {
namespace {

using namespace config::fixtures;
namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
protected:
    IdentityGenerator counting_generator() {
        return [this]() -> std::expected<quic::ClientIdentity, std::string> {
            ++generated_;
            return quic::ClientIdentity{"CERT " + std::to_string(generated_) + "\n",
                                        "KEY " + std::to_string(generated_)};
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
    EXPECT_EQ(load_or_create_identity_in(dir_.path(), counting_generator()), (quic::ClientIdentity{"", ""}));
    write_file(cert(), "not a certificate\r\n");
    write_file(key(), "-----BEGIN PRIVATE KEY-----\nxyz");
    EXPECT_EQ(load_or_create_identity_in(dir_.path(), counting_generator()),
              (quic::ClientIdentity{"not a certificate\r\n", "-----BEGIN PRIVATE KEY-----\nxyz"}));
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
    auto failed = load_or_create_identity_in(dir_.path(), []() -> std::expected<quic::ClientIdentity, std::string> {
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
