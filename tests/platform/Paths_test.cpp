/*
 * Checks tilde expansion and the login and host names against what the system's own calls report,
 * so the expected values follow the machine.
 */
#include "platform/Paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

TEST(Paths, ExpandingTildeInPath) {
    std::string home = platform::homeDirectory();
    passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    // Copied because a later getpwnam call may overwrite the record.
    std::string rootHome = root->pw_dir;
    struct Case {
        std::string path, expected;
    };
    // Only a leading tilde expands, and an unknown user leaves the path unchanged.
    const Case cases[] = {
        {"", ""},
        {"~", home},
        {"~/", home + "/"},
        {"~/Shared Music", home + "/Shared Music"},
        {"~root", rootHome},
        {"~root/music", rootHome + "/music"},
        {"~no-such-user-wavenest/x", "~no-such-user-wavenest/x"},
        {"/srv/~music", "/srv/~music"},
        {"music/~", "music/~"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::expandingTildeInPath(c.path), c.expected) << c.path;
}

TEST(Paths, LoginAndHostNames) {
    std::string login = platform::loginName();
    EXPECT_FALSE(login.empty());
    // An account without a passwd entry is only required to yield some name.
    if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_name && *pw->pw_name) {
        EXPECT_EQ(login, pw->pw_name);
    }
    char host[256] = {};
    // The last byte stays zero, so the name is terminated.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(platform::hostName(), host);
    EXPECT_FALSE(platform::hostName().empty());
}

}  // namespace
