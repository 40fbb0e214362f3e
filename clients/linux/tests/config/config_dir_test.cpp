/*
 * Checks how the configuration directory is derived from HOME, first through the function that
 * takes the value as an argument, then through the load and save calls that read the environment.
 * The second test points HOME at a temporary directory and later unsets it, using a scope guard
 * that puts the old value back.
 */
#include "config/config_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "config/settings.h"
#include "store_fixtures.h"
#include "trust/identity_files.h"
#include "trust/known_hosts.h"

namespace kestrolan::desktop::config {
namespace {

using namespace fixtures;
using trust::kKnownHostsFile;
using trust::KnownHosts;
using trust::load_or_create_identity;
namespace fs = std::filesystem;

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is copied before the change, since setenv or unsetenv may invalidate the
    // pointer from getenv. A variable that was unset leaves old_ empty, so the destructor unsets
    // it again.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    // Not a copy: the string must outlive this object, as the literals used here do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ConfigDir, JoinsHomeOrExplainsWhyNot) {
    EXPECT_EQ(config_dir_for_home("/home/deck"), fs::path("/home/deck/.config/kestrolan"));
    EXPECT_EQ(config_dir_for_home("/home/deck/"), fs::path("/home/deck/.config/kestrolan"));
    EXPECT_EQ(config_dir_for_home(""), fs::path(".config/kestrolan"));

    auto unset = config_dir_for_home(nullptr);
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().full_text(), "HOME unset: environment variable not found");
    EXPECT_EQ(unset.error().outermost(), "HOME unset");

    // A path that is not valid UTF-8 keeps the same outermost message as a missing HOME; only the
    // second link of the chain tells them apart.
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
        const trust::KnownHosts desk{{{"Desk", "192.168.1.5", 9777, kFpA, true}}};
        ASSERT_TRUE(desk.save());
        EXPECT_TRUE(fs::exists(dir.path() / ".config/kestrolan" / trust::kKnownHostsFile));
        EXPECT_EQ(trust::KnownHosts::load(), desk);
        Settings{.width = 640}.save();
        EXPECT_EQ(Settings::load().width, 640u);
    }
    // Without HOME, loading yields defaults, while saving known hosts reports the error.
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(trust::KnownHosts::load(), trust::KnownHosts{});
    EXPECT_EQ(Settings::load(), Settings{});
    auto saved = trust::KnownHosts{}.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full_text(), "HOME unset: environment variable not found");
    Settings{}.save();  // silently nothing
    // The directory must be resolved before a key is made, so this callback must not run.
    // ADD_FAILURE does not return, hence the dummy identity.
    auto identity = trust::load_or_create_identity([]() -> std::expected<quic::ClientIdentity, std::string> {
        ADD_FAILURE() << "no identity may be made without a directory";
        return quic::ClientIdentity{};
    });
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().full_text(), "HOME unset: environment variable not found");
}

}  // namespace
}  // namespace kestrolan::desktop::config
