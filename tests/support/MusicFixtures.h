// Audio fixtures made at test time by tests/fixtures/make-music-fixtures.sh
// (ffmpeg, eyeD3, AtomicParsley), and a guard that makes folders unreadable
// even for root.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace wntest {

struct MusicFixtures {
    bool ok = false;
    bool toolMissing = false;  // the script exited 77: a fixture tool is not installed
    std::string message;       // why it failed (the script's error output)
};

// Copies the generated fixture files (see the script's header for the list)
// into `folder`. The script runs once per test program; later calls copy.
MusicFixtures makeMusicFixtures(const std::string& folder);

// The same for the playback fixtures of tests/fixtures/make-play-fixtures.sh
// (distinct tones, a two-tone file, undecodable files).
MusicFixtures makePlayFixtures(const std::string& folder);

// While alive, the calling thread (and threads it starts) lacks the
// capabilities that let root read any folder (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH), so a folder with mode 000 is unreadable to it
// whether or not the tests run as root. Capabilities belong to a thread:
// other threads keep theirs.
class WithoutFileAccessOverride {
  public:
    WithoutFileAccessOverride();
    ~WithoutFileAccessOverride();
    WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
    WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

  private:
    unsigned saved_[2] = {0, 0};
    bool changed_ = false;
};

}  // namespace wntest

// Fills `folder` with the fixtures; skips the test (with the reason) only
// when a fixture tool is missing, fails it for any other error.
#define WN_MAKE_MUSIC_FIXTURES(folder) WN_MAKE_FIXTURES_WITH(::wntest::makeMusicFixtures, folder)
#define WN_MAKE_PLAY_FIXTURES(folder) WN_MAKE_FIXTURES_WITH(::wntest::makePlayFixtures, folder)
#define WN_MAKE_FIXTURES_WITH(maker, folder)                                          \
    do {                                                                              \
        auto wnFixtures_ = maker(folder);                                             \
        if (wnFixtures_.toolMissing)                                                  \
            GTEST_SKIP() << "audio fixtures cannot be made: " << wnFixtures_.message; \
        ASSERT_TRUE(wnFixtures_.ok) << wnFixtures_.message;                           \
    } while (0)
