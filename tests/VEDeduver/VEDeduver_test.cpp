/*
 * Exercises the updater from the first check to the relaunch, with a feed and an archive served
 * from the loopback and with the windows, the clock, the preferences and the process starter
 * replaced by test doubles. Checks go on asynchronously, so the tests start one, run the main loop
 * until the updater is idle or has shown an offer, and then answer by calling the offer's callback
 * with 0 to install, 1 for later or 2 to skip. An unanswered offer keeps the updater busy, and a
 * busy updater takes no new check, so a test must answer it before going on. The first fixture
 * stops at the offer, the second follows a signed release through download, extraction and
 * installation, and the tests without a fixture cover file names and download folders.
 */
#include "VEDeduver/VEDeduver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "OrvelDB/QXKit/QXBundle.h"
#include "OrvelDB/QXKit/QXFileManagerSecurity.h"
#include "UpdaterTestSupport.h"
#include "VEDeduver/KRArchiveExtractor.h"
#include "VEDeduver/KRBundleInstaller.h"
#include "VEDeduver/KRFileDescriptor.h"
#include "platform/Paths.h"
#include "platform/PrivilegedRun.h"
#include "platform/Queue.h"
#include "platform/StringsTable.h"
#include "platform/SystemLog.h"
#include "support/LoopbackHttpServer.h"
#include "support/TemporaryFolders.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Prefs = QXUpdaterPreferencesManager;
using updatertest::FeedRelease;
using updatertest::ScriptedUserInterface;

// The clock stands still at this whole second, so a date stored as "now" can be compared for
// equality and earlier checks can be placed at exact distances from it.
const VEDeduver::Date kNow = std::chrono::system_clock::from_time_t(1800000000);

// The running program is version 0.1.0, build 1, and the default feed offers 0.2.0, build 2, so a
// check without further setup ends in an offer. Tests change the feed, the preferences or the
// system version before they start the check.
class VEDeduverTest : public ::testing::Test {
  protected:
    VEDeduverTest()
        : server_([this](const wntest::LoopbackHttpServer::Request&) {
              // The reply is put together from members that serve() changes between checks. Both
              // sides take the lock, so a request gets the body and the status of the same call.
              std::lock_guard lock(mutex_);
              wntest::LoopbackHttpServer::Reply r;
              r.status = status_;
              r.body = feed_;
              return r;
          }) {
        // Name, version and build are what the releases of the feed are compared with, and they
        // appear in texts as "Wavenest 0.1.0 (1)". The bundle's folder is the temporary one, so a
        // test can add language folders to it.
        updater_->setBundleForTesting(platform::Bundle(dir_.path(),
                                                       {{"CFBundleName", "Wavenest"},
                                                        {"CFBundleShortVersionString", "0.1.0"},
                                                        {"CFBundleVersion", "1"}},
                                                       nlohmann::json::object()));
        // Fixed, so that the version of the machine running the tests never decides whether a
        // release is held back.
        updater_->setSystemVersionForTesting("12");
        updater_->setClockForTesting([] { return kNow; });
        updater_->setUserInterface(&ui_);
        prefs().set(kUpdateURLKey, server_.baseURL() + "/feed.xml");
        serve(updatertest::feed({{"0.2.0", "2"}, {"0.1.0", "1"}}));
        // A build that can install updates, whatever key this one was made with.
        KRBundleVerifier::useKeyOfTestBuild(std::string(64, 'a'));
    }
    // The key is set by a static call and would outlast the fixture, so it is set anew here before
    // another test can meet it.
    ~VEDeduverTest() override { KRBundleVerifier::useKeyOfTestBuild(""); }

    platform::Preferences& prefs() { return prefs_.prefs(); }
    // Takes effect from the next request on; a reply already made keeps the old body. The status
    // goes back to 200 unless it is given, so a test that served an error needs no separate reset.
    void serve(std::string feed, int status = 200) {
        std::lock_guard lock(mutex_);
        feed_ = std::move(feed);
        status_ = status;
    }
    // Counts all requests since the fixture was made, not those of the last check. Tests either
    // take the difference around a check or expect the running total.
    size_t requests() const { return server_.requests().size(); }
    // Starts a check and runs the main loop until it has ended or made a
    // new offer (an offer stays in progress).
    void run(const std::function<void(VEDeduver&)>& start) {
        // The count is taken before the check starts, because waiting for an idle updater alone
        // would never end once an offer is shown. A check that ends inside start() satisfies the
        // condition at once. The ASSERT leaves only this helper, so after a timeout the calling
        // test goes on to its own expectations.
        size_t shown = ui_.shown.size();
        start(*updater_);
        ASSERT_TRUE(wntest::runMainUntil(
            [&] { return !updater_->updateInProgress() || ui_.shown.size() > shown; }));
    }
    // Gives the newest offer ever shown, even if it has been answered since. A test that expects
    // no offer after an earlier one has to empty ui_.shown first.
    std::string offered() const {
        return ui_.shown.empty() ? "" : ui_.shown.back()->release->versionString;
    }

    wntest::TempDir dir_;
    updatertest::PrivatePreferences prefs_;
    ScriptedUserInterface ui_;
    std::shared_ptr<VEDeduver> updater_ = std::make_shared<VEDeduver>();
    std::mutex mutex_;
    std::string feed_;
    int status_ = 200;
    // Declared last so that it is made after the lock, the feed and the status its handler uses,
    // and destroyed before them. Moved further up, it could answer a request from members that are
    // already gone.
    wntest::LoopbackHttpServer server_;
};

// A check is due when the last one lies far enough back: 11 hours is too recent, 13 hours is not.
// A date slightly ahead counts as recent, while one 30 days ahead is not believed and a check is
// made, since otherwise a clock once set wrong would stop the checks for a month.
TEST_F(VEDeduverTest, LaunchCheckRunsAtMostTwiceADayAndAFutureDateDoesNotStopIt) {
    struct Case {
        const char* name;
        std::optional<std::chrono::seconds> lastCheck;  // relative to now
        bool checks;
    };
    const Case cases[] = {
        {"never checked", std::nullopt, true},
        {"11 h ago", -11h, false},
        {"13 h ago", -13h, true},
        {"clock skew: 1 h ahead", 1h, false},
        {"30 days ahead", std::chrono::hours(24 * 30), true},
    };
    // With consent stored beforehand the launch question is not asked, and only the date decides.
    prefs().set(kShouldCheckForUpdatesKey, true);
    // The feed holds nothing but the running version, so each check ends without an offer and
    // leaves the updater idle for the next case.
    serve(updatertest::feed({{"0.1.0", "1"}}));
    for (const auto& c : cases) {
        if (c.lastCheck) {
            Prefs::setLastVersionCheckDate(kNow + *c.lastCheck);
        } else {
            // Every case that checks stores a date, so "never checked" has to be made by removing
            // it.
            prefs().remove(kLastVersionCheckDateKey);
        }
        size_t before = requests();
        run([&](VEDeduver& u) { u.checkForUpdate(); });
        EXPECT_EQ(requests() - before, c.checks ? 1u : 0u) << c.name;
        // A check stores the clock's time, while a check that is not due leaves the old date.
        // After "11 h ago" the store still holds kNow - 11h, after "13 h ago" it holds kNow.
        // "Never checked" must end with a date as well, hence the assertion before the value is
        // read.
        auto stored = Prefs::lastVersionCheckDate();
        ASSERT_TRUE(stored) << c.name;
        EXPECT_EQ(*stored == kNow, c.checks) << c.name;
    }
    EXPECT_TRUE(ui_.alerts.empty());
}

TEST_F(VEDeduverTest, TheLaunchQuestionIsAskedOnceAndNobodyIsPresumedToAgree) {
    // Without a window nobody is asked, nothing is stored, nothing checked.
    {
        wntest::LogCapture log;
        // Taking the window away must not count as an answer: the preference stays unset, so the
        // question can still be asked once there is a window.
        updater_->setUserInterface(nullptr);
        updater_->checkForUpdate();
        EXPECT_EQ(Prefs::checkForUpdates(), std::nullopt);
        EXPECT_EQ(requests(), 0u);
        EXPECT_TRUE(log.contains("no window to ask whether to check for new versions"));
    }
    updater_->setUserInterface(&ui_);
    ui_.answer = 1;  // "No"
    updater_->checkForUpdate();
    // The second call finds the stored "no" and neither asks nor checks, which is why the list
    // below holds a single alert for two calls.
    updater_->checkForUpdate();
    EXPECT_EQ(ui_.alerts, (std::vector<std::string>{
                              "Check for new versions on launch? / Would you like Wavenest to "
                              "check for new versions on launch?"}));
    EXPECT_EQ(Prefs::checkForUpdates(), std::optional<bool>(false));
    // A "no" leaves the check date unset. If it were stored here, a later "yes" would find a
    // recent date and its check would be held back.
    EXPECT_EQ(Prefs::lastVersionCheckDate(), std::nullopt);
    EXPECT_EQ(requests(), 0u);

    // The question depends only on whether this preference is there, so removing it makes the next
    // launch check ask again.
    prefs().remove(kShouldCheckForUpdatesKey);
    ui_.answer = 0;  // "Yes"
    run([&](VEDeduver& u) { u.checkForUpdate(); });
    EXPECT_EQ(Prefs::checkForUpdates(), std::optional<bool>(true));
    EXPECT_EQ(requests(), 1u);
    EXPECT_EQ(offered(), "0.2.0");
}

TEST_F(VEDeduverTest, TheLaunchQuestionDoesNotHoldTheCallerAndItsAnswerGoesOnWithTheCheck) {
    // From here on the interface keeps the answer callbacks instead of calling them, and the test
    // plays the user by calling one with the number of the button: 0 for "Yes", 1 for "No".
    ui_.deferAnswers = true;
    // "Yes" given later: stored, then the check of that moment.
    updater_->checkForUpdate();
    ASSERT_EQ(ui_.pendingAnswers.size(), 1u) << "the question is open";
    EXPECT_EQ(Prefs::checkForUpdates(), std::nullopt);
    EXPECT_FALSE(updater_->updateInProgress());
    // The clock moves on while the question is open. The date stored afterwards then shows that
    // the check uses the time of the answer and not the time at which the question was asked.
    const VEDeduver::Date later = kNow + 1h;
    updater_->setClockForTesting([later] { return later; });
    // The updater passed in is not used, because giving the answer is what starts the check. run()
    // still has to wrap it, as the request goes on after the callback returns.
    run([&](VEDeduver&) { ui_.pendingAnswers[0](0); });
    EXPECT_EQ(Prefs::checkForUpdates(), std::optional<bool>(true));
    EXPECT_EQ(Prefs::lastVersionCheckDate(), std::optional<VEDeduver::Date>(later));
    EXPECT_EQ(requests(), 1u);
    EXPECT_EQ(offered(), "0.2.0");

    // "No" given later: stored, nothing checked.
    prefs().remove(kShouldCheckForUpdatesKey);
    // The "yes" above left a date behind. Without this removal the check below could not tell that
    // a "no" writes none.
    prefs().remove(kLastVersionCheckDateKey);
    updater_->checkForUpdate();
    ASSERT_EQ(ui_.pendingAnswers.size(), 2u);
    ui_.pendingAnswers[1](1);
    EXPECT_EQ(Prefs::checkForUpdates(), std::optional<bool>(false));
    EXPECT_EQ(Prefs::lastVersionCheckDate(), std::nullopt);
    EXPECT_EQ(requests(), 1u);

    // An answer that comes after the updater went changes nothing.
    prefs().remove(kShouldCheckForUpdatesKey);
    updater_->checkForUpdate();
    ASSERT_EQ(ui_.pendingAnswers.size(), 3u);
    // This must drop the last owning pointer. If the waiting callback owned the updater too, the
    // answer 0 would store a "yes" and start a check, as in the first part of this test.
    updater_.reset();
    ui_.pendingAnswers[2](0);
    EXPECT_EQ(Prefs::checkForUpdates(), std::nullopt);
    EXPECT_EQ(requests(), 1u);
}

// Parameters are appended in a fixed order and each ends in "&", the last one included. The system
// and program versions are added only when the user has allowed it.
TEST_F(VEDeduverTest, TheRequestNamesTheApplicationWithEveryValueEscaped) {
    const std::string base = "http://127.0.0.1/feed";
    EXPECT_EQ(updater_->urlByAddingParameters(base),
              base + "?APPLICATION=Wavenest&APP_LANGUAGE=English&GZIP=1&");
    // The program version is sent as "0.1.0 (1)", in which the space becomes %20 and the brackets
    // %28 and %29.
    prefs().set(kShouldIncludeSystemInformationForUpdatesKey, true);
    EXPECT_EQ(updater_->urlByAddingParameters(base),
              base +
                  "?APPLICATION=Wavenest&APP_LANGUAGE=English&GZIP=1&SYS_VERSION=12&"
                  "APP_VERSION=0.1.0%20%281%29&");
    prefs().set(kShouldIncludeSystemInformationForUpdatesKey, false);

    // The first of the user's languages that the bundle has a folder for.
    ASSERT_TRUE(platform::createDirectories(dir_.file("de.lproj")));
    // The value is copied into a string before the first setenv, because the pointer from getenv
    // may no longer be valid after the variable is changed. An unset variable is remembered as a
    // null pointer, so that it is unset again and not left empty.
    const char* saved = std::getenv("LANGUAGE");
    std::string previous = saved ? saved : "";
    // Only de.lproj exists. fr_FR finds no folder and is passed over, de_AT falls back to "de" and
    // wins, and "en" is not reached. With "fr" alone nothing matches and the fallback name
    // "English" is sent.
    setenv("LANGUAGE", "fr_FR:de_AT:en", 1);
    std::string german = updater_->urlByAddingParameters(base);
    setenv("LANGUAGE", "fr", 1);
    std::string none = updater_->urlByAddingParameters(base);
    saved ? setenv("LANGUAGE", previous.c_str(), 1) : unsetenv("LANGUAGE");
    EXPECT_EQ(german, base + "?APPLICATION=Wavenest&APP_LANGUAGE=de&GZIP=1&");
    EXPECT_EQ(none, base + "?APPLICATION=Wavenest&APP_LANGUAGE=English&GZIP=1&");

    // An unescaped "&" or "=" in the name would end the value or start another parameter. They
    // become %26 and %3D, and a space in the address itself is escaped as well.
    updater_->setBundleForTesting(platform::Bundle(dir_.path(), {{"CFBundleName", "Player & Co=1"}},
                                                   nlohmann::json::object()));
    EXPECT_EQ(updater_->urlByAddingParameters("http://h/a feed"),
              "http://h/a%20feed?APPLICATION=Player%20%26%20Co%3D1&APP_LANGUAGE=English&GZIP=1&");
}

// Runs one updater through a table of feeds and settings. Each row gives the release that must be
// offered, the alerts that must appear and a piece of the log that tells why. Rows may leave out
// trailing fields, which then mean no alerts and no particular log text.
TEST_F(VEDeduverTest, TheChoiceOfARelease) {
    struct Case {
        const char* name;
        // A release is given as version, build, whether it is a beta and the lowest system version
        // it needs; the last two can be left out.
        std::vector<FeedRelease> feed;
        bool menu = false;  // the menu action instead of a launch check
        std::string skipped;
        bool background = false;
        std::string system = "12";
        std::string offered;                   // "" for no offer
        std::vector<std::string> alerts = {};  // other alerts shown
        const char* logged = "";
    };
    // The scripted interface records an alert as its title and its text joined by " / ", so both
    // are compared in one string.
    const std::string upToDate =
        "Your Version of Wavenest is up to date. / Wavenest 0.1.0 (1) is currently the newest "
        "version available.";
    // Two rows turn on comparing versions part by part. On system 12.9 the release that needs
    // 12.10 is held back, because 9 is less than 10, and 0.2.0, which needs 12.2, is offered. Read
    // as a decimal number or as text, 12.9 would pass for the higher one and 0.3.0 would be
    // offered to a system it does not fit.
    const Case cases[] = {
        {"a newer release is offered",
         {{"0.1.5", "1"}, {"0.2.0", "2"}},
         false,
         "",
         false,
         "12",
         "0.2.0",
         {},
         "chose Wavenest 0.2.0 (2), newer than the running Wavenest 0.1.0 (1)"},
        {"in the background it is fetched without an offer",
         {{"0.2.0", "2"}},
         false,
         "",
         true,
         "12",
         "",
         {},
         "updater: downloading Wavenest 0.2.0 (2) from http://127.0.0.1:9/Wavenest-0.2.0.tar.gz"},
        {"a skipped release ends a launch check silently",
         {{"0.2.0", "2"}},
         false,
         "0.2.0",
         false,
         "12",
         "",
         {},
         "the user skipped it"},
        {"the menu offers a skipped release",
         {{"0.2.0", "2"}},
         true,
         "0.2.0",
         false,
         "12",
         "0.2.0"},
        {"system versions compare as integers: 12.9 is below 12.10",
         {{"0.3.0", "3", false, "12.10"}, {"0.2.0", "2", false, "12.2"}},
         false,
         "",
         false,
         "12.9",
         "0.2.0"},
        {"an unknown system version holds no release back",
         {{"0.3.0", "3", false, "12.10"}},
         false,
         "",
         false,
         "",
         "0.3.0",
         {},
         "updater: the system version is not known (\"\"); releases are not held back"},
        {"a system version without a number is not known either",
         {{"0.3.0", "3", false, "12"}},
         false,
         "",
         false,
         "rolling",
         "0.3.0"},
        {"nothing fits the system",
         {{"0.3.0", "3", false, "13"}},
         false,
         "",
         false,
         "12.9",
         "",
         {},
         "is up to date"},
        {"betas do not count for a release version",
         {{"0.3.0b1", "3", true}, {"0.2.0", "2"}},
         false,
         "",
         false,
         "12",
         "0.2.0"},
        {"a release without a version is passed over",
         {{"", "9"}, {"0.2.0", "2"}},
         false,
         "",
         false,
         "12",
         "0.2.0",
         {},
         "ERROR could not extract a version string from release"},
        {"the same build is up to date, silently at launch",
         {{"0.1.0", "1"}, {"0.0.9", "0"}},
         false,
         "",
         false,
         "12",
         "",
         {},
         "is up to date"},
        {"the same build is up to date, said for the menu",
         {{"0.1.0", "1"}},
         true,
         "",
         false,
         "12",
         "",
         {upToDate}},
    };
    for (const auto& c : cases) {
        wntest::LogCapture log;
        // The updater and its interface are shared by all rows. Old offers would be reported by
        // offered(), and old alerts would be compared with the row's own.
        ui_.shown.clear();
        ui_.alerts.clear();
        serve(updatertest::feed(c.feed));
        if (c.skipped.empty()) {
            prefs().remove(kUpdaterSkippedReleaseVersionKey);
        } else {
            // The preference is removed in rows without a skipped version and written in the
            // others, so nothing carries over from the row before.
            prefs().set(kUpdaterSkippedReleaseVersionKey, c.skipped);
        }
        prefs().set(kUpdaterDownloadInBackgroundKey, c.background);
        updater_->setSystemVersionForTesting(c.system);
        // The flag tells a check from the menu from a silent one. Only the former overrides a
        // skipped version and reports that the program is up to date.
        run([&](VEDeduver& u) { u.checkForUpdatesAndNotify(c.menu); });
        EXPECT_EQ(offered(), c.offered) << c.name;
        // Only an open offer may leave the updater busy. In the background row no offer appears,
        // so run() waits until the download attempt itself has ended, and the row expects no alert
        // for it.
        EXPECT_EQ(updater_->updateInProgress(), !c.offered.empty()) << c.name;
        EXPECT_EQ(ui_.alerts, c.alerts) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name << " did not log: " << c.logged;
        // The open offer has to be answered, or the busy updater would drop the next row's check.
        // "Later" ends it without fetching anything.
        if (!ui_.shown.empty()) ui_.shown.back()->choice(*ui_.shown.back(), 1);  // later
        ASSERT_FALSE(updater_->updateInProgress()) << c.name;
    }
}

TEST_F(VEDeduverTest, WithoutAWindowTheOfferCountsAsLaterAndIsLogged) {
    wntest::LogCapture log;
    updater_->setUserInterface(nullptr);
    // The skipped version differs from the one on offer, so it does not end the check before the
    // offer is reached.
    prefs().set(kUpdaterSkippedReleaseVersionKey, "0.1.9");
    run([&](VEDeduver& u) { u.checkForUpdatesInBackground(); });
    EXPECT_FALSE(updater_->updateInProgress());
    EXPECT_TRUE(log.contains("no window to offer Wavenest 0.2.0 (2); answered \"later\""));
    // When a user answers "later", the skipped version is cleared. The "later" assumed for want of
    // a window was nobody's decision, so the stored version has to survive it.
    EXPECT_EQ(Prefs::updaterSkippedReleaseVersion(), std::optional<std::string>("0.1.9"));
}

TEST_F(VEDeduverTest, AFallbackIsNoConsentToFetchWithoutAsking) {
    wntest::LogCapture log;
    // A registered default is only the value read when the user has stored none. Fetching in the
    // background needs a stored choice, so this check must end in an ordinary offer.
    prefs().registerDefaults({{kUpdaterDownloadInBackgroundKey, true}});
    run([&](VEDeduver& u) { u.checkForUpdatesInBackground(); });
    EXPECT_EQ(offered(), "0.2.0");
    EXPECT_FALSE(log.contains("updater: downloading"));
}

TEST_F(VEDeduverTest, FailuresAreLoggedAndShownOnlyToAUserWhoAsked) {
    std::string withPassword = server_.baseURL().insert(7, "me:secret@") + "/feed.xml";
    prefs().set(kUpdateURLKey, withPassword);
    for (bool menu : {false, true}) {
        wntest::LogCapture log;
        ui_.alerts.clear();
        serve("Not Found", 404);
        run([&](VEDeduver& u) { u.checkForUpdatesAndNotify(menu); });
        EXPECT_FALSE(updater_->updateInProgress());
        EXPECT_TRUE(
            log.contains("could not check for updates: the server answered with status 404"));
        // The same failure is logged both times, but only the check from the menu may open an
        // alert. The list is emptied in each round, so the text compared after the loop comes from
        // that second round.
        EXPECT_EQ(ui_.alerts.size(), menu ? 1u : 0u);
        EXPECT_TRUE(log.contains("checking for updates at http://***@127.0.0.1:"));
        EXPECT_FALSE(log.contains("secret"));
    }
    EXPECT_EQ(ui_.alerts[0],
              "Update Error / An error occurred while downloading the update "
              "information. Please try again later.");
    prefs().set(kUpdateURLKey, "");
    wntest::LogCapture log;
    // Called without run(), because a check that has no address to go to ends before the call
    // returns.
    updater_->checkForUpdatesInBackground();
    EXPECT_FALSE(updater_->updateInProgress());
    EXPECT_TRUE(log.contains("no update URL set"));
}

TEST_F(VEDeduverTest, ABusyUpdaterBeepsAndBringsItsWindowForward) {
    run([&](VEDeduver& u) { u.checkForUpdatesInBackground(); });
    ASSERT_EQ(offered(), "0.2.0");
    auto alert = ui_.shown.back();
    // An update nobody asked for gives way without a sound while an offer is open. The same
    // situation from the menu needs an answer to the user, so the next call beeps and raises the
    // window.
    updater_->checkForUpdatesInBackground();  // silent: dropped
    EXPECT_EQ(ui_.beeps, 0);
    updater_->checkForUpdates();
    EXPECT_EQ(ui_.beeps, 1);
    EXPECT_EQ(alert->broughtToFront, 1);
    // Closing the window is not an answer, so the update stays in progress. There is now nothing
    // to bring forward, and a further check from the menu has to explain itself with an alert.
    alert->close();
    updater_->checkForUpdates();
    EXPECT_EQ(ui_.beeps, 2);
    EXPECT_EQ(ui_.alerts,
              (std::vector<std::string>{"Update Error / An update is already running."}));
    EXPECT_EQ(ui_.shown.size(), 1u);
}

// An unknown system version is said once per run, not at every check.
TEST_F(VEDeduverTest, AnUnknownSystemVersionIsLoggedOnce) {
    wntest::LogCapture log;
    updater_->setSystemVersionForTesting("");
    // The release needs a system version, so the unknown one really is looked at. It is also the
    // running version, so both checks end without an offer.
    serve(updatertest::feed({{"0.1.0", "1", false, "12"}}));
    // Both checks use the same updater. The second must still find the release acceptable, but
    // must not repeat the line about the unknown version.
    for (int i = 0; i < 2; ++i) run([&](VEDeduver& u) { u.checkForUpdatesInBackground(); });
    auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("the system version is not known") !=
                                       std::string::npos;
                            }),
              1);
    EXPECT_TRUE(log.contains("Your Version of Wavenest is up to date."));
}

// The texts of the updater come from its strings table "VEDeduver" in the
// user's language; a text the table lacks stands for itself.
TEST_F(VEDeduverTest, TheUpdatersTextsComeFromItsStringsTable) {
    ASSERT_TRUE(platform::createDirectories(dir_.file("resources/de.lproj")));
    wntest::writeFile(dir_.file("resources/de.lproj/VEDeduver.plist"),
                      R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Update Error</key><string>Aktualisierungsfehler</string>
<key>An update is already running.</key><string>Eine Aktualisierung läuft schon.</string>
</dict></plist>)");
    // Returns an optional so that a variable that was unset can be told from one that was empty,
    // and be unset again afterwards.
    auto saved = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    auto resources = saved("WAVENEST_RESOURCES");
    auto lang = saved("LANG");
    setenv("WAVENEST_RESOURCES", dir_.file("resources").c_str(), 1);
    setenv("LANG", "de_DE.UTF-8", 1);
    std::string text = VEDeduver::localizedString("Update Error");
    // The German table has no entry for this text, so the key itself comes back.
    std::string missing = VEDeduver::localizedString("Relaunch Now");
    run([&](VEDeduver& u) { u.checkForUpdates(); });
    ASSERT_EQ(ui_.shown.size(), 1u);
    // With the offer's window closed, the busy updater has to use an alert, whose title and text
    // both come from the table.
    ui_.shown[0]->close();
    updater_->checkForUpdates();  // busy, and no window to bring forward
    // The environment is put back before the comparisons below. The strings were already fetched
    // while the German setting was in force.
    for (auto& [name, value] : {std::pair{"WAVENEST_RESOURCES", resources}, {"LANG", lang}})
        value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    EXPECT_EQ(text, "Aktualisierungsfehler");
    EXPECT_EQ(missing, "Relaunch Now");
    EXPECT_EQ(
        ui_.alerts,
        (std::vector<std::string>{"Aktualisierungsfehler / Eine Aktualisierung läuft schon."}));
    // The closed offer is still unanswered and keeps the update in progress; "later" ends it.
    ui_.shown[0]->choice(*ui_.shown[0], 1);

    // The English table has every text as its own key.
    auto english =
        platform::loadStringsTable(std::string(WN_SOURCE_DIR) + "/resources", "en", "VEDeduver");
    // A table that failed to load would be empty, and the loop below would then pass without
    // comparing anything.
    ASSERT_GT(english.size(), 20u);
    for (auto& [key, value] : english.items()) EXPECT_EQ(value, key);
    EXPECT_EQ(english.count("An update is already running."), 1u);
}

// Callbacks can arrive after the offer or the loader they belong to has been replaced. The updater
// has to recognise them and leave the current update and the stored choices as they are.
TEST_F(VEDeduverTest, AnswersAndReportsOfAReplacedOfferOrCheckAreIgnored) {
    run([&](VEDeduver& u) { u.checkForUpdatesInBackground(); });
    auto first = ui_.shown.back();
    first->choice(*first, 2);  // skip
    EXPECT_EQ(Prefs::updaterSkippedReleaseVersion(), std::optional<std::string>("0.2.0"));
    EXPECT_FALSE(updater_->updateInProgress());

    // A check from the menu offers the release again although it was skipped a moment ago, which
    // gives this test a second offer beside the first.
    run([&](VEDeduver& u) { u.checkForUpdates(); });
    ASSERT_EQ(ui_.shown.size(), 2u);
    auto second = ui_.shown.back();
    // Were this answer accepted, "later" would end the current update and clear the skipped
    // version. The two expectations below would show either.
    first->choice(*first, 1);  // a stale "later"
    EXPECT_TRUE(updater_->updateInProgress());
    EXPECT_EQ(Prefs::updaterSkippedReleaseVersion(), std::optional<std::string>("0.2.0"));

    // A late report of a loader that is no longer the current one.
    KRReleaseController stale;
    // The foreign loader carries a version higher than that of the feed, so acting on its report
    // would show up as a third offer or as a changed newestRelease(). The failure reported after
    // it would show up as an alert or an ended update.
    stale.setReleases({std::make_shared<KRRelease>()});
    stale.releases()[0]->versionString = "9.0";
    stale.releases()[0]->bundleVersion = "90";
    updater_->releaseControllerDidFinishLoading(stale);
    updater_->releaseControllerDidFailToLoad(stale);
    EXPECT_EQ(ui_.shown.size(), 2u);
    EXPECT_EQ(updater_->newestRelease()->versionString, "0.2.0");
    EXPECT_TRUE(updater_->updateInProgress());
    EXPECT_TRUE(ui_.alerts.empty());

    second->choice(*second, 1);  // later clears the skipped version
    EXPECT_FALSE(updater_->updateInProgress());
    EXPECT_EQ(Prefs::updaterSkippedReleaseVersion(), std::nullopt);
}

}  // namespace

// ---- Download, installation and relaunch -------------------------------------

namespace {

// A folder that this user, root included, may not write while this lives:
// read-only for others, immutable for root (whom modes do not stop).
class UnwritableFolder {
  public:
    // For ordinary users, removing the write permission is enough. For root, the immutable flag is
    // set through an ioctl, which the file system or the process's privileges may not allow. A
    // failure does not throw: ok() stays false, why() gives the reason, and the test is expected
    // to skip.
    explicit UnwritableFolder(std::string path) : path_(std::move(path)) {
        if (::geteuid() != 0) {
            if (::chmod(path_.c_str(), 0555) == 0) {
                locked_ = true;
            } else {
                why_ = std::strerror(errno);
            }
            return;
        }
        KRFileDescriptor fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int flags = 0;
        if (fd.valid() && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
            // The flags are read first and only this bit is added, since the call writes the whole
            // set and would otherwise drop flags the folder already had.
            flags |= FS_IMMUTABLE_FL;
            if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0) {
                locked_ = true;
                return;
            }
        }
        // Reached when open or one of the ioctl calls failed. The descriptor is closed only on
        // leaving the constructor, so errno still belongs to the failed call.
        why_ = std::strerror(errno);
    }
    // Undoes the lock in the way it was made, and only if it was made. It has to run before the
    // temporary folder is removed, because the contents of a locked folder cannot be deleted. A
    // local object in a test meets this, as it dies before the fixture's members.
    ~UnwritableFolder() {
        if (!locked_) return;
        if (::geteuid() != 0) {
            ::chmod(path_.c_str(), 0755);
            return;
        }
        KRFileDescriptor fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int flags = 0;
        if (fd.valid() && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
        }
    }
    // A copy would unlock the folder in its own destructor while the original still counts on it
    // being locked.
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;
    bool ok() const { return locked_; }
    const std::string& why() const { return why_; }

  private:
    std::string path_;
    bool locked_ = false;
    std::string why_;
};

// An installed version 0.1.0 (1) in a prefix of its own, a signed 0.2.0 (2)
// archive and a feed offering it, served from the loopback; the tests
// trust the key the archive is signed with.
class VEDeduverInstallTest : public ::testing::Test {
  protected:
    VEDeduverInstallTest()
        : server_([this](const wntest::LoopbackHttpServer::Request& request) {
              wntest::LoopbackHttpServer::Reply r;
              // Compared as a prefix, because the updater appends its parameters to the address
              // and the target is never just "/feed.xml".
              if (request.target.rfind("/feed.xml", 0) == 0) {
                  r.body = feed_;
              } else if (request.target == "/Wavenest-0.2.0.tar.gz") {
                  // Read from disk for every request, so a test can pack another archive under the
                  // same name and the next download gets it.
                  r.body = wntest::readFile(archive_);
              } else {
                  r.status = 404;
              }
              return r;
          }) {
        // The verifier takes the public half of this test's own key pair as the key built in.
        // Without this, the archive signed below would be refused.
        KRBundleVerifier::useKeyOfTestBuild(hex(key_.publicKey()));
        updatertest::makeBundleTree(prefix_, "0.1.0", "1");
        // The order matters: the tree is complete before it is signed, and signed before it is
        // packed. A file changed or added between signing and packing gives an archive with a true
        // signature over other contents, which some tests do on purpose.
        updatertest::makeBundleTree(dir_.file("new/Wavenest"), "0.2.0", "2");
        updatertest::signBundle(dir_.file("new/Wavenest"), key_, "Wavenest", "0.2.0", "2");
        updatertest::packWithTar(dir_.file("new"), {"Wavenest"}, archive_);
        // Written out by hand because the download link has to carry the address of this fixture's
        // server, which is known only once the server exists.
        feed_ =
            "<feed><AppName>Wavenest</AppName><Releases><Release><Version>0.2.0</Version>"
            "<BundleVersion>2</BundleVersion><DownloadLink>" +
            server_.baseURL() + "/Wavenest-0.2.0.tar.gz</DownloadLink></Release></Releases></feed>";
        prefs_.prefs().set(kUpdateURLKey, server_.baseURL() + "/feed.xml");
        updater_->setBundleForTesting(
            platform::Bundle::atPath(prefix_ + "/share/wavenest/resources"));
        updater_->setSystemVersionForTesting("12");
        // The updater derives the installed prefix from the path of the executable, and this one
        // lies in the temporary tree. Together with the bundle above it makes the updater replace
        // that tree and not a real installation.
        updater_->setExecutablePathForTesting(prefix_ + "/bin/wavenest");
        // Notes where the program would restart instead of starting it, so the test process goes
        // on and can compare the path.
        updater_->setRelaunchForTesting([this](const std::string& p) { relaunched_ = p; });
        updater_->setUserInterface(&ui_);
    }
    // The update is given up first, while the server, the interface and the folders it uses still
    // exist. The runner is static and may capture locals of the finished test, so it has to be
    // taken away before the next one.
    ~VEDeduverInstallTest() override {
        updater_->abandonUpdate();
        platform::setPrivilegedRunnerForTesting(nullptr);
        KRBundleVerifier::useKeyOfTestBuild("");
    }
    static std::string hex(const KRPublicKey& key) {
        std::string out;
        // Two digits for each byte with a leading zero, so 10 gives "0a". Without the padding the
        // text would be too short and its digits would shift.
        for (unsigned char c : key) out += platform::format("%02x", c);
        return out;
    }
    // The release is offered as by any build; accepted, it is not fetched:
    // the build says that it cannot install updates, and the update ends.
    void expectOfferThatCannotBeInstalled(const wntest::LogCapture& log) {
        updater_->checkForUpdates();
        ASSERT_TRUE(wntest::runMainUntil([&] { return !ui_.shown.empty(); }));
        EXPECT_EQ(ui_.shown.back()->release->versionString, "0.2.0");
        // The refusal comes within this call, so the alert and the end of the update can be
        // checked without running the main loop.
        ui_.shown.back()->choice(*ui_.shown.back(), 0);
        EXPECT_EQ(ui_.alerts, (std::vector<std::string>{"Update Error / This build cannot install "
                                                        "updates. Please install the new version "
                                                        "by hand."}));
        EXPECT_TRUE(log.contains("this build cannot install updates"));
        EXPECT_TRUE(ui_.panels.empty());
        EXPECT_FALSE(updater_->updateInProgress());
        // The condition is never true, so this runs the main loop for the full 200 ms. A download
        // started by mistake gets that time to reach the server before its requests are searched
        // for the archive.
        wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(200));
        for (const auto& r : server_.requests())
            EXPECT_EQ(r.target.find(".tar.gz"), std::string::npos) << r.target;
        EXPECT_EQ(installedBuild(), "1");
    }
    // Reads the bundle afresh from disk at each call, so it shows what is installed now and not
    // what the updater was told at the start. It gives an empty text when no build can be read.
    std::string installedBuild() const {
        return QXBundle::bundleVersion(
                   platform::Bundle::atPath(prefix_ + "/share/wavenest/resources"))
            .value_or("");
    }

    updatertest::TestSigningKey key_;
    wntest::TempDir dir_;
    // The paths are initialised from dir_ and therefore have to be declared after it. The server
    // stays last, for its handler reads the feed and the archive path.
    std::string prefix_ = dir_.file("opt/wavenest");
    std::string archive_ = dir_.file("Wavenest-0.2.0.tar.gz");
    std::string feed_;
    updatertest::PrivatePreferences prefs_;
    ScriptedUserInterface ui_;
    std::shared_ptr<VEDeduver> updater_ = std::make_shared<VEDeduver>();
    std::string relaunched_;
    wntest::LoopbackHttpServer server_;
};

}  // namespace

// The user's way through the panel: the offer is accepted, the download
// shows its progress, the extraction, "Install and Relaunch" as the default
// button, the installation with the button disabled, then the relaunch.
TEST_F(VEDeduverInstallTest, TheUserInstallsThroughTheProgressPanel) {
    updater_->checkForUpdates();
    ASSERT_TRUE(wntest::runMainUntil([&] { return !ui_.shown.empty(); }));
    ui_.shown.back()->choice(*ui_.shown.back(), 0);
    // The panel opens as part of accepting the offer, before any data has arrived.
    ASSERT_EQ(ui_.panels.size(), 1u);
    auto panel = ui_.panels.back();
    // While the download runs the only button cancels it. It is not the default, so Return does
    // not stop the download by accident.
    EXPECT_EQ(panel->buttonTitle, "Cancel");
    EXPECT_FALSE(panel->buttonIsDefault);
    ASSERT_TRUE(wntest::runMainUntil([&] { return panel->buttonTitle == "Install and Relaunch"; }));
    EXPECT_EQ(panel->steps,
              (std::vector<std::string>{"Downloading update... | 0", "Mounting update... | 0",
                                        "Ready to install | 1"}));
    ASSERT_FALSE(panel->texts.empty());
    EXPECT_EQ(panel->texts.back(), "100.00 % downloaded.");
    EXPECT_TRUE(panel->buttonIsDefault);
    // The download may have taken a while, so the user's attention is asked for once, at the
    // moment a decision is needed.
    EXPECT_EQ(ui_.attentionRequests, 1);
    EXPECT_EQ(installedBuild(), "1");  // nothing installed before the user says so

    // The installation runs to its end within this call. The steps, the disabled button and the
    // new build can therefore be checked right after it.
    panel->buttonAction();
    EXPECT_EQ(panel->steps.back(), "Installing update... | 0");
    EXPECT_FALSE(panel->buttonEnabled);
    EXPECT_EQ(installedBuild(), "2");
    EXPECT_TRUE(std::filesystem::exists(prefix_ + "/share/wavenest/MANIFEST"));
    // The restart is given the installed prefix and not the path of the executable. Termination is
    // asked for once, so that the old program makes room for the new one.
    EXPECT_EQ(relaunched_, prefix_);
    EXPECT_EQ(ui_.terminations, 1);
    EXPECT_TRUE(ui_.alerts.empty());
}

// Another local user made this user's "HalvorixDownloads-<uid>" first in
// the shared temporary folder: the update still downloads, into a folder of
// this user's own, and installs; nothing goes into the other user's folder.
TEST_F(VEDeduverInstallTest, AnotherUsersDownloadFolderDoesNotStopThisUsersUpdate) {
    if (!wntest::canActAsOtherUser()) GTEST_SKIP() << "acting as a second user needs root";
    // Set up before the check begins, because the updater picks its download folder from the
    // environment when it starts to download.
    wntest::TemporaryFolders folders;
    const std::string name = VEDeduver::downloadsFolderName();
    ASSERT_TRUE(folders.takeAsOtherUser(name));
    updater_->checkForUpdates();
    ASSERT_TRUE(wntest::runMainUntil([&] { return !ui_.shown.empty(); }));
    ui_.shown.back()->choice(*ui_.shown.back(), 0);
    ASSERT_EQ(ui_.panels.size(), 1u);
    auto panel = ui_.panels.back();
    // Waiting for the button alone would run into the timeout if the download failed. An ended
    // update stops the wait too, and the assertion after it says what happened.
    ASSERT_TRUE(wntest::runMainUntil([&] {
        return panel->buttonTitle == "Install and Relaunch" || !updater_->updateInProgress();
    }));
    ASSERT_EQ(panel->buttonTitle, "Install and Relaunch") << "the download failed";
    // The archive lies in the folder of this run, which lies in the per-user folder, so two steps
    // up from the file give the per-user folder. It must be the one under the runtime folder.
    EXPECT_EQ(std::filesystem::path(updater_->downloadPath()).parent_path().parent_path().string(),
              folders.run() + "/" + name);
    panel->buttonAction();
    EXPECT_EQ(installedBuild(), "2");
    EXPECT_EQ(relaunched_, prefix_);
    EXPECT_TRUE(ui_.alerts.empty());
    // Nothing may have been left there, not even a folder that was made and then given up.
    EXPECT_TRUE(std::filesystem::is_empty(folders.tmp() + "/" + name));
}

// A refused archive ends the update after the extraction, with the
// mounting alert: a file of another size is refused while extracting, one
// changed in place by the full check after it. "Install and Relaunch" is
// never offered; the prefix stays and the download folder is gone.
TEST_F(VEDeduverInstallTest, ARefusedArchiveIsNotOfferedForInstallationAndTheUserIsTold) {
    struct Case {
        std::string name;
        std::function<void(std::fstream& program)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"longer",
         [](std::fstream& f) {
             // Appending changes the size, which can be noticed from the archive's entry before
             // the contents are compared. The other case keeps the size, so only reading the
             // contents can show it.
             f.seekp(0, std::ios::end);
             f << "tampered";
         },
         "ERROR could not extract the update: \"bin/wavenest\" differs from the signed contents"},
        {"changed in place",
         [](std::fstream& f) {
             f.seekp(1);
             f << '?';  // "#?/bin/sh", as long as before
         },
         "ERROR the extracted update was refused: \"bin/wavenest\" differs from the signed "
         "contents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before has altered this tree, so it is built and signed again. The change then
        // comes after signing and before packing.
        updatertest::makeBundleTree(dir_.file("new/Wavenest"), "0.2.0", "2");
        updatertest::signBundle(dir_.file("new/Wavenest"), key_, "Wavenest", "0.2.0", "2");
        {
            // The stream lives in a block of its own, so its data is written out and the file
            // closed before tar reads it.
            std::fstream program(dir_.file("new/Wavenest/bin/wavenest"),
                                 std::ios::in | std::ios::out | std::ios::binary);
            c.change(program);
        }
        updatertest::packWithTar(dir_.file("new"), {"Wavenest"}, archive_);
        wntest::LogCapture log;
        ui_.alerts.clear();
        // Earlier rounds have left their offers in the list, so the wait is for one more than
        // there were.
        size_t offers = ui_.shown.size();
        updater_->checkForUpdates();
        ASSERT_TRUE(wntest::runMainUntil([&] { return ui_.shown.size() > offers; }));
        ui_.shown.back()->choice(*ui_.shown.back(), 0);
        auto panel = ui_.panels.back();
        ASSERT_TRUE(wntest::runMainUntil([&] { return !updater_->updateInProgress(); }));
        EXPECT_TRUE(log.contains(c.expected));
        EXPECT_EQ(ui_.alerts, (std::vector<std::string>{
                                  "Update Error / An error occurred while mounting the update. "
                                  "Please try again later."}));
        EXPECT_EQ(panel->steps, (std::vector<std::string>{"Downloading update... | 0",
                                                          "Mounting update... | 0"}));
        EXPECT_TRUE(panel->closed);
        EXPECT_EQ(installedBuild(), "1");
        EXPECT_TRUE(relaunched_.empty());
        // The path can still be asked for after the update has ended. Its parent is the folder of
        // this run, which has to be removed together with the refused archive.
        EXPECT_FALSE(
            std::filesystem::exists(std::filesystem::path(updater_->downloadPath()).parent_path()));
    }
}

// The archive of the report: a genuine signed release with 40 extra sparse
// files of 1 GiB each. The extraction, on its own thread, refuses it
// without writing any of them (and so without reading or hashing them),
// and the main queue answers while the extraction is under way.
TEST_F(VEDeduverInstallTest, ASparseArchiveIsRefusedUnwrittenWhileTheMainQueueAnswers) {
    // These files are added after the tree was signed, so the signed contents do not list them.
    // Each has a size of 1 GiB but takes up next to no space.
    for (int i = 0; i < 40; ++i)
        updatertest::makeSparseFile(dir_.file("new/Wavenest/bin/sparse-" + std::to_string(i)),
                                    1ull << 30);
    updatertest::packWithTar(dir_.file("new"), {"Wavenest"}, archive_);
    // Makes sure that tar stored the holes as holes. The archive stays under 1 MiB while it
    // describes 40 GiB; otherwise the test would download and pack the full size.
    ASSERT_LT(std::filesystem::file_size(archive_), 1u << 20);

    std::mutex mutex;
    std::condition_variable answered;
    bool mainQueueAnswered = false;
    bool answeredDuringExtraction = false;
    std::vector<std::string> written;
    // Holds the extraction until the main queue has run a task. If the extraction ran on the main
    // thread, that task could not start while the hook waits, and the wait would end after 30
    // seconds with false.
    KRDMGMounter::setWillExtractHookForTesting([&] {
        // On the extracting thread, before the archive is read: the main
        // queue runs a task meanwhile.
        std::unique_lock<std::mutex> lock(mutex);
        platform::dispatchMain([&] {
            std::lock_guard<std::mutex> l(mutex);
            mainQueueAnswered = true;
            answered.notify_all();
        });
        // wait_for gives the mutex up while it waits, which lets the task on the main queue take
        // it. The condition also covers a task that has already run, so a notification that came
        // early is not lost.
        answeredDuringExtraction =
            answered.wait_for(lock, std::chrono::seconds(30), [&] { return mainQueueAnswered; });
    });
    // Notes each name before the file is written, so a refused file that was begun and then
    // deleted would be noticed as well.
    KRArchiveExtractor::setWillWriteHookForTesting([&](const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        written.push_back(name);
    });
    wntest::LogCapture log;
    updater_->checkForUpdates();
    ASSERT_TRUE(wntest::runMainUntil([&] { return !ui_.shown.empty(); }));
    ui_.shown.back()->choice(*ui_.shown.back(), 0);
    auto panel = ui_.panels.back();
    // The limit is well above the 30 seconds the hook may wait, so a blocked main queue is
    // reported by its own expectation and not as a timeout here.
    bool done = wntest::runMainUntil([&] { return !updater_->updateInProgress(); },
                                     std::chrono::seconds(120));
    // Both hooks are static and capture locals of this test. They are removed before the
    // assertion, which may leave the function early.
    KRArchiveExtractor::setWillWriteHookForTesting(nullptr);
    KRDMGMounter::setWillExtractHookForTesting(nullptr);
    ASSERT_TRUE(done);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(answeredDuringExtraction);
    for (const auto& name : written) EXPECT_EQ(name.find("sparse"), std::string::npos) << name;
    EXPECT_TRUE(log.contains("ERROR could not extract the update: "));
    EXPECT_EQ(panel->steps,
              (std::vector<std::string>{"Downloading update... | 0", "Mounting update... | 0"}));
    EXPECT_EQ(installedBuild(), "1");
    EXPECT_TRUE(relaunched_.empty());
}

// A build without an update key checks and offers as any other, but
// fetches nothing when the user accepts: it says that it cannot install
// updates, and the update ends.
TEST_F(VEDeduverInstallTest, ABuildWithoutAKeyOffersButSaysItCannotInstall) {
    // Replaces the valid key set by the fixture. The archive and the feed stay usable, so the
    // missing key is the only reason to refuse.
    KRBundleVerifier::useNoKeyForTesting();
    wntest::LogCapture log;
    expectOfferThatCannotBeInstalled(log);
}

// A build whose key is degenerate (here all zeros, with which forged
// signatures pass) is one without a key, and the log says why.
TEST_F(VEDeduverInstallTest, ABuildWithARefusedKeyIsOneWithoutAKey) {
    // The capture starts before the key is set, so the reason is caught whether it is logged at
    // that moment or at the first use.
    wntest::LogCapture log;
    KRBundleVerifier::useKeyOfTestBuild(std::string(64, '0'));
    expectOfferThatCannotBeInstalled(log);
    EXPECT_TRUE(log.contains("ERROR the update key built in (" + std::string(64, '0') +
                             ") is refused: it is a point of small order"));
}

// A panel the user closed (Escape) during the download comes back for a
// check from the menu, which says nothing else, and by itself once the
// update is ready to install.
TEST_F(VEDeduverInstallTest, AClosedPanelComesBackForACheckAndWhenReady) {
    updater_->checkForUpdates();
    ASSERT_TRUE(wntest::runMainUntil([&] { return !ui_.shown.empty(); }));
    ui_.shown.back()->choice(*ui_.shown.back(), 0);
    ASSERT_EQ(ui_.panels.size(), 1u);
    auto panel = ui_.panels.back();
    // Changes only what the panel reports about itself, as closing it would. No button is pressed,
    // so the download is not cancelled.
    panel->visible = false;  // closed during the download
    updater_->checkForUpdates();
    EXPECT_EQ(ui_.beeps, 1);
    EXPECT_EQ(panel->broughtToFront, 1);
    EXPECT_TRUE(panel->visible);
    EXPECT_TRUE(ui_.alerts.empty());
    EXPECT_EQ(panel->steps.back(), "Downloading update... | 0");

    panel->visible = false;  // closed again; the download goes on
    ASSERT_TRUE(wntest::runMainUntil([&] { return panel->buttonTitle == "Install and Relaunch"; }));
    // The updater shows the panel by itself here, since the user could not otherwise know that the
    // installation is waiting. The count of one for bringing it to the front is still the one from
    // the menu check above.
    EXPECT_TRUE(panel->visible);
    EXPECT_EQ(panel->shownAgain, 1);
    EXPECT_EQ(panel->broughtToFront, 1) << "shown, not given the keyboard focus";
    EXPECT_EQ(ui_.attentionRequests, 1);
    EXPECT_EQ(ui_.panels.size(), 1u);
    EXPECT_TRUE(updater_->updateInProgress());
}

// A prefix this user may not write: an update in the background is dropped
// with one log line and starts no authorisation (no password dialog out of
// nowhere); one the user asked for asks for it, with pkexec's arguments.
TEST_F(VEDeduverInstallTest, OnlyAnUpdateTheUserAskedForAsksForAuthorisation) {
    // Collected in place of starting the program, so the test can require that nothing is started
    // in the background and compare the exact arguments afterwards.
    std::vector<std::vector<std::string>> started;  // pkexec's argument vectors
    platform::setPrivilegedRunnerForTesting([&](const std::vector<std::string>& argv) {
        started.push_back(argv);
        // The runner returns a status in the form that wait() gives, with the exit code in the
        // second byte. 126 is the code with which pkexec reports a dismissed dialog.
        return 126 << 8;  // the user dismissed the dialog
    });
    // The lock lasts until the end of the test and is lifted before the fixture removes its
    // folder. Where neither way of locking works, the test would prove nothing and is skipped.
    UnwritableFolder locked(prefix_);
    if (!locked.ok()) GTEST_SKIP() << "cannot make a folder unwritable here: " << locked.why();
    ASSERT_FALSE(KRBundleInstaller::canReplaceDirectly(prefix_));

    // In the background.
    prefs_.prefs().set(kUpdaterDownloadInBackgroundKey, true);
    {
        wntest::LogCapture log;
        updater_->checkForUpdatesInBackground();
        // The archive comes from the same server as ever, and the update has to end by itself
        // because the prefix cannot be replaced. No offer or panel appears that the test could
        // wait for.
        ASSERT_TRUE(wntest::runMainUntil([&] { return !updater_->updateInProgress(); },
                                         std::chrono::seconds(20)));
        EXPECT_TRUE(log.contains("updater: " + prefix_ +
                                 " is not writable by this user; the update in the background "
                                 "is abandoned"));
        EXPECT_FALSE(log.contains("authorisation"));
    }
    EXPECT_TRUE(started.empty()) << "pkexec was started";
    EXPECT_TRUE(ui_.alerts.empty());
    EXPECT_TRUE(ui_.panels.empty());
    EXPECT_TRUE(relaunched_.empty());
    EXPECT_EQ(installedBuild(), "1");

    // Asked for from the menu.
    updater_->checkForUpdates();
    // Fetching in the background is still switched on, yet a check from the menu makes an offer
    // first.
    ASSERT_TRUE(wntest::runMainUntil([&] { return !ui_.shown.empty(); }));
    ui_.shown.back()->choice(*ui_.shown.back(), 0);
    auto panel = ui_.panels.back();
    ASSERT_TRUE(wntest::runMainUntil([&] { return panel->buttonTitle == "Install and Relaunch"; }));
    // The extracted program lies next to the archive in the folder of this run. That path is what
    // the privileged process is told to install from.
    std::string source =
        std::filesystem::path(updater_->downloadPath()).parent_path().string() + "/Wavenest";
    panel->buttonAction();
    platform::setPrivilegedRunnerForTesting(nullptr);
    // The privileged side runs the installed program itself with "--install-update" and the
    // extracted folder, and no shell takes part. The whole vector is compared, so an added or
    // reordered argument fails.
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{
                           {"/usr/bin/pkexec", "--disable-internal-agent",
                            prefix_ + "/bin/wavenest", "--install-update", source}}));
    EXPECT_EQ(ui_.alerts, (std::vector<std::string>{
                              "Update Error / You do not have permission to write to the "
                              "application's directory. Are you running off a disk image?"}));
    EXPECT_FALSE(updater_->updateInProgress());
    EXPECT_EQ(installedBuild(), "1");
}

// The start-up check for a program started from a mounted image: nothing
// off an image; on one it asks, copies the prefix into the applications
// folder (asking for authorisation where this user may not write) and
// restarts from there, or says that it could not.
TEST_F(VEDeduverInstallTest, StartedFromAnImageItOffersToCopyItself) {
    struct Case {
        const char* name;
        bool onImage;
        int answer;     // 0 "Copy and Restart", 1 "Continue"
        bool writable;  // the applications folder, for this user
        std::vector<std::string> alerts;
        bool restarts;
        const char* logged;
    };
    const std::string question =
        "Running from Disk Image / You are about to start Wavenest from a disk image. If you "
        "intend to use it regularly, we recommend that you copy the application to your hard "
        "drives 'Applications' directory.";
    const Case cases[] = {
        {"not on an image", false, 0, true, {}, false, ""},
        {"continue", true, 1, true, {question}, false, "is running from disk image"},
        {"copy and restart", true, 0, true, {question}, true, "will restart at "},
        {"the authorisation to copy is dismissed",
         true,
         0,
         false,
         {question,
          "Update Error / You do not have permission to write to the /Applications directory."},
         false,
         "could not copy myself to "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wntest::LogCapture log;
        // A folder for each case, so a copy made by an earlier one cannot be taken for a copy made
        // by this one.
        std::string applications = dir_.file(std::string("apps-") + c.name);
        std::string destination = applications + "/wavenest";
        ASSERT_TRUE(platform::createDirectories(applications));
        // Only paths below the applications folder are reported as not writable, and only in the
        // last case. The real permissions stay open, so this also works for root.
        QXFileManager::setWritableCheckForTesting([&](const std::string& path) {
            return c.writable || path.rfind(applications, 0) != 0;
        });
        std::vector<std::vector<std::string>> authorised;
        platform::setPrivilegedRunnerForTesting([&](const std::vector<std::string>& argv) {
            authorised.push_back(argv);
            return 126 << 8;
        });
        std::vector<std::string> asked;
        updater_->setDiskImageTestForTesting([&](const std::string& path) {
            asked.push_back(path);
            return c.onImage;
        });
        updater_->setApplicationsFolderForTesting(applications);
        ui_.alerts.clear();
        ui_.answer = c.answer;
        relaunched_.clear();
        int terminations = ui_.terminations;
        // Asking, copying and the request to restart all happen within this call, so the results
        // can be read straight after it.
        updater_->handleStartFromDiskImage();
        // Both replacements are static and refer to variables of this round of the loop, so they
        // have to go before the round ends.
        QXFileManager::setWritableCheckForTesting(nullptr);
        platform::setPrivilegedRunnerForTesting(nullptr);
        // The question put to the test for an image is about the installed prefix, not about the
        // executable, and it is asked exactly once.
        EXPECT_EQ(asked, std::vector<std::string>{prefix_});
        // The conditional binds weaker than the "||" before it. One authorisation is expected only
        // when the program is on an image, the user chose to copy and the folder is not writable,
        // which is the last case alone.
        EXPECT_EQ(authorised.size(), c.writable || c.answer != 0 || !c.onImage ? 0u : 1u);
        if (!authorised.empty()) {
            EXPECT_EQ(authorised[0].back(), destination);
        }
        EXPECT_EQ(ui_.alerts, c.alerts);
        EXPECT_EQ(relaunched_, c.restarts ? destination : "");
        EXPECT_EQ(ui_.terminations - terminations, c.restarts ? 1 : 0);
        if (*c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        } else {
            EXPECT_FALSE(log.contains("is running from disk image"));
        }
        if (c.restarts) {
            EXPECT_TRUE(log.contains("will copy myself to " + destination));
            // The copy has to be usable and not merely present: the contents are compared for one
            // file, and the permissions for the executable, which could not be started without
            // them.
            EXPECT_EQ(wntest::readFile(destination + "/share/wavenest/resources/Info.plist"),
                      wntest::readFile(prefix_ + "/share/wavenest/resources/Info.plist"));
            EXPECT_EQ(std::filesystem::status(destination + "/bin/wavenest").permissions(),
                      std::filesystem::status(prefix_ + "/bin/wavenest").permissions());
        } else {
            EXPECT_FALSE(std::filesystem::exists(destination));
        }
    }
    // Not an installed prefix (a build tree): nothing is asked at all.
    updater_->setExecutablePathForTesting(dir_.file("build/wavenest"));
    // Shows that the check for an installed prefix comes first, as the test for an image is not
    // even called for a path without one.
    bool looked = false;
    updater_->setDiskImageTestForTesting([&](const std::string&) { return looked = true; });
    updater_->handleStartFromDiskImage();
    EXPECT_FALSE(looked);
}

TEST(VEDeduverDownload, FileNamesAndStatusTexts) {
    // Path parts, line breaks and a ".txt" put behind the real ending are dropped, and a name with
    // nothing left becomes "update". Long names are cut in front of the last ending to at most 255
    // bytes: 252 letters and ".gz" make 255. In the last row 251 bytes would be left for the stem,
    // but byte 251 is the first half of a two-byte character, so the cut falls back to 250.
    const std::pair<std::string, std::string> names[] = {
        {"Wavenest-0.2.0.tar.gz.txt", "Wavenest-0.2.0.tar.gz"},
        {"Player.dmg", "Player.dmg"},
        {"Notes.TXT", "Notes.TXT"},
        {"../../.bashrc", ".bashrc"},
        {"a\\b\\c.tgz", "c.tgz"},
        {"x\ny\r.tgz", "xy.tgz"},
        {"", "update"},
        {"..", "update"},
        {"dir/", "update"},
        {".txt", ".txt"},
        {std::string(300, 'a') + ".tar.gz", std::string(252, 'a') + ".gz"},
        {std::string(250, 'a') + "\xc3\xa4xxxxx.bin",
         std::string(250, 'a') + ".bin"},  // not inside a character
    };
    for (const auto& [in, out] : names) EXPECT_EQ(VEDeduver::downloadFileName(in), out) << in;
    EXPECT_EQ(VEDeduver::downloadStatusText(524288, 1048576), "50.00 % downloaded.");
    // 431800 of 1024000 is 42.168 per cent, rounded to two places.
    EXPECT_EQ(VEDeduver::downloadStatusText(431800, 1024000), "42.17 % downloaded.");
    // A total of -1 or 0 means that no share can be worked out, so no text is given and nothing is
    // divided by zero.
    EXPECT_EQ(VEDeduver::downloadStatusText(5000, -1), "");
    EXPECT_EQ(VEDeduver::downloadStatusText(5000, 0), "");
}

// The download folder is this user's own: made with its missing parents,
// 0700, one per run below this user's "HalvorixDownloads-<uid>" in the
// temporary folder, or in this user's runtime folder where a link, a file or
// another user's folder holds that name in the shared temporary folder;
// refused when no place will do.
TEST(VEDeduverDownload, TheDownloadFolderIsThisUsersOwn) {
    namespace fs = std::filesystem;
    const std::string name = VEDeduver::downloadsFolderName();
    EXPECT_EQ(name, "HalvorixDownloads-" + std::to_string(::geteuid()));
    // Uses lstat so that a link shows its own mode and not that of its target. When there is
    // nothing at the path it gives 07777, which never equals 0700, so a missing folder fails the
    // comparison.
    auto mode = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    };
    struct Case {
        const char* name;
        // Prepares the places once the temporary folders exist. The second argument is the
        // per-user path in the shared folder, the first place the updater tries.
        std::function<void(wntest::TemporaryFolders& f, const std::string& shared)> arrange;
        std::string expected;  // the per-user folder below the folders' root; "" for none
        bool needsOtherUser = false;
    };
    const Case cases[] = {
        {"missing parents are made",
         [](wntest::TemporaryFolders& f, const std::string&) {
             setenv("TMPDIR", (f.tmp() + "/not/yet").c_str(), 1);
         },
         "tmp/not/yet/" + name},
        {"a folder of ours that others may read gets 0700",
         [](wntest::TemporaryFolders&, const std::string& shared) {
             // The mode is set by a separate chmod, because the one given at creation is narrowed
             // by the umask. The updater has to tighten the existing folder and not just accept
             // it.
             fs::create_directories(shared);
             ::chmod(shared.c_str(), 0777);
         },
         "tmp/" + name},
        {"a link in its place is passed over",
         [](wntest::TemporaryFolders& f, const std::string& shared) {
             // The link leads to a real and writable folder. Following it would work, so only an
             // explicit refusal keeps the downloads out of there.
             fs::create_directories(f.cache() + "/elsewhere");
             fs::create_directory_symlink(f.cache() + "/elsewhere", shared);
         },
         "run/" + name},
        {"a file in its place is passed over",
         [](wntest::TemporaryFolders&, const std::string& shared) {
             wntest::writeFile(shared, "x");
         },
         "run/" + name},
        {"another user's folder is passed over",
         [](wntest::TemporaryFolders& f, const std::string&) {
             ASSERT_TRUE(f.takeAsOtherUser(VEDeduver::downloadsFolderName()));
         },
         "run/" + name, true},
        {"no place will do",
         [](wntest::TemporaryFolders& f, const std::string& shared) {
             // Closes every place in turn: a file holds the name in the shared folder, the runtime
             // folder is not set, and a file stands where the folder in the cache would have to be
             // made.
             wntest::writeFile(shared, "x");
             unsetenv("XDG_RUNTIME_DIR");
             wntest::writeFile(f.cache() + "/wavenest", "x");
         },
         ""},
    };
    bool skipped = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsOtherUser && !wntest::canActAsOtherUser()) {
            skipped = true;
            continue;
        }
        // Declared outside the block so that the paths can still be compared after the folders and
        // both updaters have gone.
        std::optional<std::string> folder, again, other;
        std::string own;
        wntest::LogCapture log;
        {
            wntest::TemporaryFolders folders;
            c.arrange(folders, folders.tmp() + "/" + name);
            own = c.expected.empty() ? "" : folders.root() + "/" + c.expected;
            // Two updaters stand for two runs. Asking the first twice must give the same folder,
            // while the second must get one of its own beside it.
            VEDeduver first, second;
            folder = first.temporaryDownloadDirectory();
            again = first.temporaryDownloadDirectory();
            other = second.temporaryDownloadDirectory();
            if (!c.expected.empty()) {
                // Checked inside the block, while the folders still exist. It covers both the
                // shared parent and the folder of the run, as an open parent would let others list
                // or replace what is in it.
                EXPECT_EQ(mode(own), 0700u);
                ASSERT_TRUE(folder);
                EXPECT_EQ(mode(*folder), 0700u);
                std::string elsewhere = folders.cache() + "/elsewhere";
                EXPECT_TRUE(!fs::exists(elsewhere) || fs::is_empty(elsewhere))
                    << "nothing through the link";
            }
        }
        if (c.expected.empty()) {
            EXPECT_FALSE(folder);
            EXPECT_TRUE(log.contains("ERROR could not create tmp directory for downloads"));
            continue;
        }
        ASSERT_TRUE(folder);
        EXPECT_EQ(fs::path(*folder).parent_path().string(), own);
        EXPECT_EQ(again, folder) << "one folder per run";
        ASSERT_TRUE(other);
        EXPECT_NE(*other, *folder) << "another run, another folder";
        EXPECT_EQ(fs::path(*other).parent_path().string(), own);
    }
    // Reported only after all other cases have run, so a user without root still has those
    // checked.
    if (skipped) GTEST_SKIP() << "another user's folder: acting as a second user needs root";
}

// What earlier runs left in this user's download folders (a run killed
// during its extraction leaves the files extracted so far) is removed at
// the next start, in every place the folder may be: files, folders and
// links, the links themselves and never what they lead to. The folder of a
// run that is still going (it holds its folder locked) stays and stays
// usable; so does a link in a place's stead and what it leads to, and
// another user's folder.
TEST(VEDeduverDownload, EarlierRunsLeftoversAreRemovedAtStart) {
    namespace fs = std::filesystem;
    wntest::TemporaryFolders folders;
    const std::string name = VEDeduver::downloadsFolderName();
    const std::string outside = folders.root() + "/outside";
    // Everything outside is reachable only through links placed in the folders to be cleaned. If
    // the removal followed one, this folder or the file beside it would be missing at the end.
    fs::create_directories(outside + "/keep/inner");
    wntest::writeFile(outside + "/canary", "canary");

    // A run killed part way through its extraction: its folder stays,
    // unlocked once the process is gone.
    std::string killed;
    {
        // The updater goes out of scope without abandonUpdate(), so its files stay while its hold
        // on the folder ends. That is the state a killed process leaves.
        VEDeduver run;
        auto folder = run.temporaryDownloadDirectory();
        ASSERT_TRUE(folder);
        killed = *folder;
        wntest::writeFile(killed + "/Wavenest-0.2.0.tar.gz", "archive");
        fs::create_directories(killed + "/Wavenest/share/wavenest");
        for (int i = 0; i < 300; ++i) {
            wntest::writeFile(killed + "/Wavenest/share/wavenest/f-" + std::to_string(i),
                              std::string(100, 'x'));
        }
        // Links deep inside a leftover have to be unlinked themselves. Going through them would
        // delete the files outside.
        fs::create_directory_symlink(outside, killed + "/Wavenest/out");
        fs::create_symlink(outside + "/canary", killed + "/Wavenest/canary");
    }
    const std::string shared = fs::path(killed).parent_path().string();
    ASSERT_EQ(shared, folders.tmp() + "/" + name);
    // Adds a file, a link and a nested folder beside the killed run's folder, so each kind of
    // leftover appears directly in the per-user folder too.
    wntest::writeFile(shared + "/stray", "x");
    fs::create_directory_symlink(outside, shared + "/link");
    fs::create_directories(shared + "/older/a/b/c");
    // Another place of this user's, and a link in the third place's stead.
    const std::string runtime = folders.run() + "/" + name;
    // The updater would use this place only when the shared one fails, but an earlier run may have
    // done so, and the removal has to look here as well.
    fs::create_directories(runtime + "/old-run/Wavenest");
    ::chmod(runtime.c_str(), 0700);
    wntest::writeFile(runtime + "/old-run/Wavenest/x", "x");
    fs::create_directories(folders.cache() + "/wavenest");
    // Here the per-user folder itself is a link. It must be left alone, and the inner folder
    // behind it must survive.
    fs::create_directory_symlink(outside + "/keep", folders.cache() + "/wavenest/" + name);

    // A run still going.
    VEDeduver live;
    // Made last, in the same shared folder as the leftovers, so only the lock tells it from them.
    auto liveFolder = live.temporaryDownloadDirectory();
    ASSERT_TRUE(liveFolder);
    wntest::writeFile(*liveFolder + "/Wavenest-0.2.0.tar.gz", "archive");

    wntest::LogCapture log;
    VEDeduver::removeEarlierDownloads();

    auto entries = [](const std::string& folder) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename());
        return out;
    };
    // Just the live run's folder is left. Its archive is read back as well, since a folder that
    // was kept but emptied would be of no use to the run.
    EXPECT_EQ(entries(shared), std::set<std::string>{fs::path(*liveFolder).filename()});
    EXPECT_EQ(wntest::readFile(*liveFolder + "/Wavenest-0.2.0.tar.gz"), "archive");
    EXPECT_TRUE(fs::is_directory(runtime));
    // A per-user folder is emptied but not removed.
    EXPECT_TRUE(fs::is_empty(runtime));
    EXPECT_TRUE(fs::is_symlink(folders.cache() + "/wavenest/" + name));
    EXPECT_EQ(wntest::readFile(outside + "/canary"), "canary");
    EXPECT_TRUE(fs::is_directory(outside + "/keep/inner"));
    // The four are the killed run's folder, the stray file, the link and the "older" tree. Each
    // entry directly in the folder counts once, however much it holds, and the live run's folder
    // is not counted.
    EXPECT_TRUE(log.contains("updater: removed 4 leftovers of earlier runs from " + shared));

    // The live run goes on in its folder; once it is given up, nothing stays.
    EXPECT_EQ(live.temporaryDownloadDirectory(), liveFolder);
    // Giving the update up removes the run's own folder with the archive in it, while the per-user
    // folder stays for the next run.
    live.abandonUpdate();
    EXPECT_TRUE(fs::is_empty(shared));

    // Another user's folder in the shared place is not this user's to empty.
    if (!wntest::canActAsOtherUser()) GTEST_SKIP() << "another user's folder needs root";
    // The name has to be free before the other user can take it.
    fs::remove_all(shared);
    ASSERT_TRUE(folders.takeAsOtherUser(name));
    // The file is written by this process, so it is the owner of the folder, and not that of the
    // file, that has to stop the removal.
    wntest::writeFile(shared + "/theirs", "theirs");
    VEDeduver::removeEarlierDownloads();
    EXPECT_EQ(wntest::readFile(shared + "/theirs"), "theirs");
}
