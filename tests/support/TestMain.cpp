// main() of every test program: the user's folders point into a private
// temporary folder, so no test reads or writes the real preferences, caches
// or music of the machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::string tmpl = std::string(std::filesystem::temp_directory_path()) + "/wnhome-XXXXXX";
    if (!mkdtemp(tmpl.data())) return 1;
    setenv("HOME", tmpl.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmpl + "/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (tmpl + "/.cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (tmpl + "/.local/share").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return rc;
}
