/*
 * Exercises the preference store through real files in temporary folders: lookup that falls back
 * from a stored value to a registered default, conversion between types, persistence, change
 * observers, and what becomes of files that cannot be parsed, read or written. Most tests build a
 * store on a path, change it and read it back; those about damaged files put the file there first,
 * because the constructor loads it. Where a log line is expected, the capture is created before
 * the store, so that lines written while loading are caught.
 */
#include "platform/Preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/Paths.h"
#include "support/BinaryPlistBuilder.h"
#include "support/TestSupport.h"

namespace {

TEST(Preferences, FallbackUserValueAndAbsentVersusFalse) {
    wntest::TempDir dir;
    platform::Preferences prefs(dir.file("prefs.json"));
    prefs.registerDefaults({{"isAvailableAsSpeaker", true}, {"mainWindowViewMode", 1}});

    EXPECT_EQ(prefs.optionalBool("isAvailableAsSpeaker"), std::optional<bool>(true));
    // optionalBool tells an absent key apart from a false one; boolForKey folds both into false.
    EXPECT_EQ(prefs.optionalBool("neverSet"), std::nullopt);
    EXPECT_FALSE(prefs.boolForKey("neverSet"));

    prefs.set("isAvailableAsSpeaker", false);
    // A stored false is a value, not an absence: it hides the fallback.
    EXPECT_EQ(prefs.optionalBool("isAvailableAsSpeaker"), std::optional<bool>(false));
    // Defaults are a layer of their own below the stored values, so removing the stored false
    // uncovers the registered true again.
    prefs.remove("isAvailableAsSpeaker");
    EXPECT_EQ(prefs.optionalBool("isAvailableAsSpeaker"), std::optional<bool>(true));
    EXPECT_EQ(prefs.integerForKey("mainWindowViewMode"), 1);
}

TEST(Preferences, PersistsAcrossARestartWithPrivateFile) {
    wntest::TempDir dir;
    std::string path = dir.file("sub/wavenest/preferences.json");
    {
        // The inner scope destroys this store before the second one opens the path, so the values
        // read later can come only from the file.
        platform::Preferences prefs(path);
        ASSERT_TRUE(prefs.set("libraryName", "me@box"));
        ASSERT_TRUE(prefs.set("excludePaths", nlohmann::json::array({"/a", 3, "/b"})));
        ASSERT_TRUE(prefs.set("logLevel", 2));
    }
    platform::Preferences again(path);
    EXPECT_EQ(again.stringForKey("libraryName"), "me@box");
    // The 3 is not a string: it is left out and its neighbours are kept, rather than the whole
    // array being rejected.
    EXPECT_EQ(again.stringArrayForKey("excludePaths"), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(again.integerForKey("logLevel"), 2);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Preferences, TypeConversionsFollowUserDefaultsRules) {
    wntest::TempDir dir;
    platform::Preferences prefs(dir.file("p.json"));
    struct Case {
        nlohmann::json value;
        std::optional<bool> asBool;
        std::optional<int64_t> asInt;
    };
    // nullopt means that the value has no reading of that type. "12" reads as true and as 12, "x"
    // as false but as no integer, 2.9 is cut to 2, and an array is neither.
    const Case cases[] = {
        {true, true, 1},
        {0, false, 0},
        {"YES", true, std::nullopt},
        {"12", true, 12},
        {"x", false, std::nullopt},
        {2.9, true, 2},
        {nlohmann::json::array(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        prefs.set("k", c.value);
        EXPECT_EQ(prefs.optionalBool("k"), c.asBool) << c.value.dump();
        EXPECT_EQ(prefs.optionalInteger("k"), c.asInt) << c.value.dump();
    }
}

TEST(Preferences, BrokenFilesAreSetAsideEachKept) {
    // Well-formed JSON, but 200000 arrays deep: it has to be turned down for its depth, since code
    // that recurses once per level could run out of stack.
    std::string deep =
        "{\"excludePaths\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    // 63 arrays inside the outer object make 64 levels, which is accepted; the row with 64 arrays
    // makes 65 and is set aside. The brackets in the last row's string are text, not nesting.
    std::string justDeepEnough = std::string(63, '[') + std::string(63, ']');
    struct Case {
        std::string text;
        bool setAside;
    } cases[] = {
        {"{not json", true},
        {"[1, 2]", true},
        {deep, true},
        {"{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}", true},
        {"{\"a\":" + justDeepEnough + ", \"s\": \"[[[\\\"[[\"}", false},
    };
    wntest::TempDir dir;
    std::string path = dir.file("p.json");
    std::vector<std::string> kept;
    for (const auto& c : cases) {
        wntest::writeFile(path, c.text);
        wntest::LogCapture log;
        platform::Preferences prefs(path);
        // The fourth row does contain the key "a", so its absence shows that nothing is taken over
        // from a refused file.
        EXPECT_EQ(prefs.hasUserValue("a"), !c.setAside) << c.text.substr(0, 20);
        if (c.setAside) {
            kept.push_back(c.text);
            EXPECT_TRUE(log.contains("not a JSON object")) << c.text.substr(0, 20);
        }
    }
    // Each broken file is kept under its own name, none overwritten.
    std::vector<std::string> found = {wntest::readFile(path + ".bad")};
    // The first name has no number and counting starts at 2, so the four broken rows end up in
    // .bad, .bad.2, .bad.3 and .bad.4, in order and with their text unchanged.
    for (size_t i = 2; i <= kept.size(); ++i)
        found.push_back(wntest::readFile(path + ".bad." + std::to_string(i)));
    EXPECT_EQ(found, kept);
}

TEST(Preferences, AFifoIsNotReadAndNotReplaced) {
    wntest::TempDir dir;
    std::string path = dir.file("p.json");
    // Opening a FIFO for reading normally blocks until a writer opens it too. None ever does here,
    // so a plain open in the constructor would hang the test.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    wntest::LogCapture log;
    platform::Preferences prefs(path);  // must not wait for a writer
    EXPECT_TRUE(log.contains("preferences file " + path + " is not a regular file"));
    // Saving must fail too, because putting a regular file at this path would remove the FIFO that
    // lstat looks for below.
    EXPECT_FALSE(prefs.set("k", 1));
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(Preferences, UnreadableFileIsNeverOverwritten) {
    wntest::TempDir dir;
    std::string path = dir.file("p.json");
    // Larger than the reader takes: the user's file must survive a change.
    std::string big = "{\"k\":\"" + std::string(17u << 20, 'x') + "\"}";
    wntest::writeFile(path, big);
    wntest::LogCapture log;
    platform::Preferences prefs(path);
    EXPECT_TRUE(log.contains("cannot read preferences file"));
    EXPECT_FALSE(prefs.set("other", 1));
    EXPECT_EQ(prefs.integerForKey("other"), 1) << "kept in memory";
    // The size is enough to tell: a save holding just the new key would have left a few bytes
    // instead of 17 MiB.
    EXPECT_EQ(wntest::readFile(path).size(), big.size());
}

TEST(Preferences, ObserversSeeChangesOfTheirKeyOnly) {
    wntest::TempDir dir;
    platform::Preferences prefs(dir.file("p.json"));
    std::vector<std::string> changed;
    auto token =
        prefs.addObserver("sharingFolderPath", [&](const std::string& k) { changed.push_back(k); });
    prefs.set("sharingFolderPath", "/music");
    prefs.set("other", 1);
    prefs.removeObserver(token);
    prefs.set("sharingFolderPath", "/again");
    // The single entry shows three things: the callback runs within set, as no loop is run here; a
    // change of "other" does not reach it; and after removeObserver the second change of the same
    // key goes unreported.
    EXPECT_EQ(changed, (std::vector<std::string>{"sharingFolderPath"}));
}

TEST(Preferences, BundledDefaultsPlistIsReadable) {
    platform::Preferences prefs(wntest::TempDir().file("p.json"));
    ASSERT_TRUE(prefs.registerDefaultsFromFile(platform::resourcePath("defaults.plist")));
    // Compared as an optional, so that the false has to come from the plist; a missing key would
    // give nullopt.
    EXPECT_EQ(prefs.optionalBool("usePersistentStorage"), std::optional<bool>(false));
    EXPECT_EQ(prefs.optionalBool("isAvailableAsSpeaker"), std::optional<bool>(true));
    EXPECT_TRUE(prefs.object("excludePaths")->is_array());
}

// A binary defaults file may grow only as far as its own size allows,
// not as far as the largest file its cap admits: 21 kB asking for 20 MB of
// text is refused, 2 kB asking for 10 kB is read.
TEST(Preferences, ADefaultsFileAskingForFarMoreThanItsSizeIsRefused) {
    wntest::TempDir dir;
    for (const auto& c : wntest::BinaryPlistBuilder::filesAskingForMoreThanTheirSize()) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("defaults.plist");
        wntest::writeFile(path, c.bytes);
        // Each row gets a new store, so that "Other" from an accepted file cannot answer for a
        // refused one.
        platform::Preferences prefs(dir.file("p.json"));
        EXPECT_EQ(prefs.registerDefaultsFromFile(path), c.read);
        EXPECT_EQ(prefs.object("Other").has_value(), c.read);
    }
}

TEST(Preferences, UnwritableFileReportsFailureAndKeepsValue) {
    // /proc takes no new folders even from root, so the save fails whoever runs the test.
    platform::Preferences prefs("/proc/wavenest-cannot-write/p.json");
    EXPECT_FALSE(prefs.set("k", 1));
    EXPECT_EQ(prefs.integerForKey("k"), 1);
}

}  // namespace
