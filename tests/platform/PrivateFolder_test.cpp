/*
 * Checks how a private temporary folder is chosen: the temporary folder is tried first, then the
 * user's runtime folder, then its cache folder, and a place is passed over when something
 * unsuitable holds the name. Each row pairs a step that prepares these places with the folder
 * expected afterwards; check makes fresh folders, runs the step, asks for the folder and inspects
 * the answer. The second test needs root, because there another user takes the name first.
 */
#include "platform/PrivateFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "support/TemporaryFolders.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using wntest::TemporaryFolders;

constexpr const char* kName = "Wavenest Test";

// The initial values stand for a path that could not be examined. They match neither a real user
// nor the mode 0700, so a failed lookup fails the comparison instead of passing by chance.
struct Owner {
    uid_t uid = static_cast<uid_t>(-1);
    mode_t mode = 0;
};

// Uses lstat so that a link is reported as itself and not as the folder it leads to. The mask
// 07777 keeps the set-id and sticky bits, so a comparison with 0700 also demands that none of them
// is set.
Owner ownerOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {st.st_uid, st.st_mode & 07777};
}

std::string inTmp(const TemporaryFolders& f) { return f.tmp() + "/" + kName; }
std::string inRun(const TemporaryFolders& f) { return f.run() + "/" + kName; }

// arrange runs once the folders exist and before the question is asked; it may plant obstacles or
// change the environment variables that name the places.
struct Case {
    const char* name;
    std::function<void(TemporaryFolders&)> arrange;
    // The folder expected below the folders' root; "" for none.
    std::string expected;
};

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    TemporaryFolders folders;
    c.arrange(folders);
    std::string why;
    auto folder = platform::privateTemporaryFolder(kName, why);
    if (c.expected.empty()) {
        ASSERT_FALSE(folder) << *folder;
        // Every place says why it would not do.
        for (const auto& place : {folders.tmp(), folders.run(), folders.cache()})
            EXPECT_NE(why.find(place + "/"), std::string::npos) << why;
        return;
    }
    ASSERT_TRUE(folder) << why;
    EXPECT_EQ(*folder, folders.root() + "/" + c.expected);
    auto owner = ownerOf(*folder);
    EXPECT_EQ(owner.uid, ::geteuid());
    EXPECT_EQ(owner.mode, 0700u);
    // symlink_status does not follow links, so the answer has to be a real folder.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*folder)));
    // By now the folder exists and belongs to this user, so the second call must accept it as
    // found and not move on to the next place.
    EXPECT_EQ(platform::privateTemporaryFolder(kName, why), folder) << "asked again";
}

// What this user may find in its own way: a folder of its own is taken (and
// closed to others); a link or a file is passed over for this user's
// runtime folder, then its cache folder.
TEST(PrivateFolder, ALinkOrFileInItsPlaceSendsThisUserToItsOwnFolders) {
    const std::string name = kName;
    const Case cases[] = {
        {"nothing there yet", [](TemporaryFolders&) {}, "tmp/" + name},
        {"a temporary folder that does not exist yet",
         [](TemporaryFolders& f) { setenv("TMPDIR", (f.tmp() + "/not/yet").c_str(), 1); },
         "tmp/not/yet/" + name},
        {"a folder of ours that others may enter is closed",
         [](TemporaryFolders& f) {
             // The chmod sets 0777 outright, as the mode from create_directory is cut by the
             // umask. check then demands 0700, so the folder has to be tightened, not merely
             // reused.
             fs::create_directory(inTmp(f));
             ::chmod(inTmp(f).c_str(), 0777);
         },
         "tmp/" + name},
        {"a link to a folder of ours elsewhere",
         [](TemporaryFolders& f) {
             // The target belongs to this user, so its ownership would not rule it out; the name
             // being a link is what does.
             fs::create_directory(f.cache() + "/elsewhere");
             fs::create_directory_symlink(f.cache() + "/elsewhere", inTmp(f));
         },
         "run/" + name},
        {"a file", [](TemporaryFolders& f) { wntest::writeFile(inTmp(f), "x"); }, "run/" + name},
        {"a file, and no runtime folder",
         [](TemporaryFolders& f) {
             wntest::writeFile(inTmp(f), "x");
             unsetenv("XDG_RUNTIME_DIR");
         },
         "cache/wavenest/" + name},
        {"a file, and a runtime folder that was never made",
         [](TemporaryFolders& f) {
             wntest::writeFile(inTmp(f), "x");
             // The variable is set but its folder is missing. A missing TMPDIR is created, as the
             // second row shows, while a missing runtime folder is passed over.
             setenv("XDG_RUNTIME_DIR", (f.run() + "/gone").c_str(), 1);
         },
         "cache/wavenest/" + name},
        {"a file, and a link in the runtime folder",
         [](TemporaryFolders& f) {
             wntest::writeFile(inTmp(f), "x");
             fs::create_directory_symlink(f.tmp(), inRun(f));
         },
         "cache/wavenest/" + name},
        {"files everywhere",
         [](TemporaryFolders& f) {
             wntest::writeFile(inTmp(f), "x");
             wntest::writeFile(inRun(f), "x");
             // This file stands where the parent folder "wavenest" would go, so the folder below
             // it cannot be made either.
             wntest::writeFile(f.cache() + "/wavenest", "x");
         },
         ""},
    };
    for (const auto& c : cases) check(c);
}

// Whatever another local user made first in the shared temporary folder,
// this user gets a folder of its own, and the other user's is left alone.
TEST(PrivateFolder, AnotherUsersFolderOfTheNameSendsThisUserToItsOwnFolders) {
    if (!wntest::canActAsOtherUser()) GTEST_SKIP() << "acting as a second user needs root";
    const std::string name = kName;
    // ASSERT_TRUE returns from this lambda only: a failed preparation is recorded, and check still
    // goes on to ask for the folder.
    auto take = [](TemporaryFolders& f) { ASSERT_TRUE(f.takeAsOtherUser(kName)); };
    const Case cases[] = {
        {"another user's folder", take, "run/" + name},
        {"another user's folder, and no runtime folder",
         [&](TemporaryFolders& f) {
             take(f);
             unsetenv("XDG_RUNTIME_DIR");
         },
         "cache/wavenest/" + name},
        {"another user's link to a folder of ours",
         [](TemporaryFolders& f) {
             std::string ours = f.cache() + "/ours";
             fs::create_directory(ours);
             // The link is made while acting as the other user, so that user owns it even though
             // it leads to a folder of ours.
             ASSERT_TRUE(wntest::runAsUser(wntest::kOtherUser, f.tmp(), [&ours](int fd) {
                 return ::symlinkat(ours.c_str(), fd, kName) == 0;
             }));
         },
         "run/" + name},
    };
    for (const auto& c : cases) check(c);

    // check looks only at the folder it is given. This part looks at the one passed over, whose
    // owner, mode and emptiness must be as the other user left them.
    TemporaryFolders folders;
    ASSERT_TRUE(folders.takeAsOtherUser(kName));
    std::string why;
    ASSERT_TRUE(platform::privateTemporaryFolder(kName, why)) << why;
    auto theirs = ownerOf(inTmp(folders));
    EXPECT_EQ(theirs.uid, wntest::kOtherUser);
    EXPECT_EQ(theirs.mode, 0700u);
    EXPECT_TRUE(fs::is_empty(inTmp(folders)));
}

}  // namespace
