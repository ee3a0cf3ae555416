// main() of every test program: the user's folders and the temporary folder
// ($TMPDIR) point into private temporary folders, so no test reads or
// writes the real preferences, caches or music of the machine, and nothing
// a test downloads or forgets stays in the machine's temporary folder. The
// temporary folder is not inside the home folder, which tests index as the
// music to share.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::string base = std::filesystem::temp_directory_path();
    std::string home = base + "/wnhome-XXXXXX";
    std::string tmp = base + "/wntmp-XXXXXX";
    if (!mkdtemp(home.data()) || !mkdtemp(tmp.data())) return 1;
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    std::filesystem::remove_all(tmp, ec);
    return rc;
}
