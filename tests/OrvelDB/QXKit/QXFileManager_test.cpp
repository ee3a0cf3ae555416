/*
 * Checks directory creation, the temporary directory and the XDG search on the real file system.
 * The temporary directory is chosen once per process, so its test has to make the first
 * temporaryDirectoryWithName call. The other two tests work inside their own TempDir.
 */
#include "OrvelDB/QXKit/QXFileManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/TestSupport.h"

namespace {

TEST(QXFileManager, CreateDirectoryRecursive) {
    wntest::TempDir dir;
    EXPECT_TRUE(QXFileManager::createDirectoryRecursiveAtPath(dir.file("a/b/c")));
    EXPECT_TRUE(QXFileManager::createDirectoryRecursiveAtPath(dir.file("a/b/c"))) << "exists";
    wntest::writeFile(dir.file("plain"), "x");
    // A regular file stands where a parent folder is needed, so the path cannot be made.
    EXPECT_FALSE(QXFileManager::createDirectoryRecursiveAtPath(dir.file("plain/sub")));
}

TEST(QXFileManager, TemporaryDirectoryIsFixedByTheFirstCall) {
    auto first = QXFileManager::temporaryDirectoryWithName("wavenest-downloads");
    auto second = QXFileManager::temporaryDirectoryWithName("another-name");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first, second);
    EXPECT_NE(first->find("/wavenest-downloads/"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(first->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits and leaves the permissions: 0700, owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Removed behind our back: the next call makes it again.
    ASSERT_EQ(rmdir(first->c_str()), 0);
    EXPECT_EQ(QXFileManager::temporaryDirectoryWithName("x"), first);
    EXPECT_EQ(stat(first->c_str(), &st), 0);
    rmdir(first->c_str());
}

TEST(QXFileManager, PathToFileSearchesTheXdgFolders) {
    wntest::TempDir dir;
    // Folder one is never created, so the search has to pass over it and go on to two.
    setenv("XDG_DATA_DIRS", (dir.path() + "/one:" + dir.path() + "/two").c_str(), 1);
    QXFileManager::createDirectoryRecursiveAtPath(dir.file("two"));
    wntest::writeFile(dir.file("two/music.xml"), "x");
    EXPECT_EQ(QXFileManager::pathToFile("music.xml", QXFileManager::SearchPath::ApplicationSupport),
              dir.file("two/music.xml"));
    EXPECT_EQ(QXFileManager::pathToFile("none.xml", QXFileManager::SearchPath::ApplicationSupport),
              std::nullopt);
    unsetenv("XDG_DATA_DIRS");
}

}  // namespace
