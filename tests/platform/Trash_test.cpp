// The desktop's Trash: which trash folder an item goes to, and which ones
// are refused.
#include "platform/Trash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "support/MountNamespace.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// A trash folder, or its files/ or info/, that is a link or someone
// else's is not used, and nothing is made through it. The item lies on a
// filesystem of its own (a tmpfs in a mount namespace of a child): with the
// home trash refused it goes to the trash at the top of that filesystem;
// with that one refused too, nowhere.
TEST(Trash, ALinkedOrForeignTrashFolderIsRefusedBeforeAnythingIsMadeInIt) {
    // What the case makes of the trash at `trash` (its files/ or info/ a
    // link to `elsewhere`, for example).
    using Make = std::function<void(const std::string& trash, const std::string& elsewhere)>;
    Make trashLinked = [](const std::string& trash, const std::string& elsewhere) {
        fs::create_directory_symlink(elsewhere, trash);
    };
    auto partLinked = [](const char* part) -> Make {
        return [part](const std::string& trash, const std::string& elsewhere) {
            fs::create_directories(trash + "/files");
            fs::create_directories(trash + "/info");
            fs::remove(trash + "/" + part);
            fs::create_directory_symlink(elsewhere, trash + "/" + part);
        };
    };
    auto partForeign = [](const char* part) -> Make {
        return [part](const std::string& trash, const std::string&) {
            fs::create_directories(trash + "/" + part);
            ::chown((trash + "/" + part).c_str(), 1234, 1234);
        };
    };
    const struct {
        const char* name;
        // The home trash is on the item's filesystem when it is made.
        Make home, filesystems;
        const char* expected;
    } cases[] = {
        {"the home trash a link", trashLinked, nullptr,
         "trashed to .Trash-UID/files/song.mp3; elsewhere:"},
        {"the filesystem's trash a link", nullptr, trashLinked, "not trashed; elsewhere:"},
        {"files/ of the home trash a link", partLinked("files"), nullptr,
         "trashed to .Trash-UID/files/song.mp3; elsewhere:"},
        {"info/ of the home trash a link", partLinked("info"), nullptr,
         "trashed to .Trash-UID/files/song.mp3; elsewhere:"},
        {"files/ of the home trash another user's", partForeign("files"), nullptr,
         "trashed to .Trash-UID/files/song.mp3; elsewhere:"},
        {"files/ of both a link", partLinked("files"), partLinked("files"),
         "not trashed; elsewhere:"},
        {"info/ of the filesystem's trash a link", nullptr, partLinked("info"),
         "not trashed; elsewhere:"},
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
            if (c.home) {
                // The home trash on the item's filesystem.
                fs::create_directories(mount + "/data");
                c.home(mount + "/data/Trash", elsewhere);
                ::setenv("XDG_DATA_HOME", (mount + "/data").c_str(), 1);
            } else {
                // The home trash on another filesystem.
                ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
            }
            if (c.filesystems) c.filesystems(mount + "/.Trash-" + uid, elsewhere);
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
