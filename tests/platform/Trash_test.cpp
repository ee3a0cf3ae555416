// The desktop's Trash: which trash folder an item goes to, and which ones
// are refused.
#include "platform/Trash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/MountNamespace.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// A trash folder that is a link is not used, and nothing is made through
// it. The item lies on a filesystem of its own (a tmpfs in a mount
// namespace of a child): with the home trash a link it goes to the trash
// at the top of that filesystem; with that one a link, nowhere.
TEST(Trash, ALinkedTrashFolderIsRefusedBeforeAnythingIsMadeInIt) {
    const struct {
        const char* name;
        bool homeTrashLinked;
        const char* expected;
    } cases[] = {
        {"the home trash a link", true, "trashed to .Trash-UID/files/song.mp3; elsewhere:"},
        {"the filesystem's trash a link", false, "not trashed; elsewhere:"},
    };
    wntest::TempDir dir;
    std::string mount = dir.file("disk");
    fs::create_directory(mount);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string uid = std::to_string(::geteuid());
        auto seen = wntest::runInOwnMountNamespace([&]() -> std::string {
            if (!wntest::mountTmpfs(mount)) return "no tmpfs";
            std::string elsewhere = mount + "/elsewhere";
            fs::create_directories(elsewhere);
            fs::create_directories(mount + "/music");
            wntest::writeFile(mount + "/music/song.mp3", "ID3");
            if (c.homeTrashLinked) {
                // The home trash on the item's filesystem, but a link.
                fs::create_directories(mount + "/data");
                fs::create_directory_symlink(elsewhere, mount + "/data/Trash");
                ::setenv("XDG_DATA_HOME", (mount + "/data").c_str(), 1);
            } else {
                // The home trash on another filesystem, the item's own a link.
                ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
                fs::create_directory_symlink(elsewhere, mount + "/.Trash-" + uid);
            }
            auto trashed = platform::moveToTrash(mount + "/music/song.mp3");
            std::string seen = trashed ? "trashed to " + fs::relative(*trashed, mount).string()
                                       : std::string("not trashed");
            seen += "; elsewhere:";
            for (const auto& entry : fs::directory_iterator(elsewhere))
                seen += " " + entry.path().filename().string();
            return seen;
        });
        if (!seen) GTEST_SKIP() << "needs root and a mount namespace";
        std::string expected = c.expected;
        if (auto at = expected.find("UID"); at != std::string::npos) expected.replace(at, 3, uid);
        EXPECT_EQ(*seen, expected);
    }
}

}  // namespace
