// The main window: mini mode and zoom with the frames kept in the
// preferences file, the layout per mode, the space bar, the status line and
// a start-up that fails.
#include "ui/window/WNWindow.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QThread>
#include <QtTest/QTest>
#include <thread>

#include "UiHarness.h"
#include "app/WNAppDelegate.h"
#include "app/WNCacheFolderLock.h"
#include "app/WNNotificationNames.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"
#include "ui/WNGuiMain.h"
#include "ui/WNQtUserInterface.h"
#include "ui/controls/WNPopupButton.h"
#include "ui/controls/WNShadowLabel.h"
#include "ui/controls/WNSpinner.h"
#include "ui/window/WNFrameText.h"

namespace {

using Delegate = WNMainWindowDelegate;

// Drives real windows through a Qt event loop and checks geometry, visible parts, stored
// preferences and posted notifications. The fixture clears both stored frames before a test,
// because a frame left by an earlier one would decide where a zoom goes. Changes that the window
// system or a timer completes later are awaited with UiHarness::runQtUntil() before anything is
// compared. The last tests need no fixture: they check the main queue under Qt's loop and a
// launcher that cannot start.
class WNWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        prefs().remove(Delegate::kMinimizedFrameKey);
        prefs().remove(Delegate::kNotMinimizedFrameKey);
    }
    static platform::Preferences& prefs() { return platform::Preferences::standard(); }
    // The two keys as written in the preferences file.
    static QJsonObject storedFile() {
        // Reads the file itself instead of asking Preferences, so a value held only in memory
        // would not pass. A file that cannot be opened gives an empty object, whose values read as
        // empty strings.
        QFile file(QString::fromStdString(prefs().filePath()));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }
};

TEST(WNFrameText, ReadsUpToFourNumbers) {
    // Fractions are rounded, so 20.6 gives 21 and 300.4 gives 300. Numbers that are missing become
    // 0, a fifth one is ignored, and 1e300, which no int can hold, becomes 0 without disturbing
    // the other three.
    const std::pair<const char*, QRect> cases[] = {
        {"{{1, 2}, {3, 4}}", QRect(1, 2, 3, 4)},
        {"{{-10, 20.6}, {300.4, 4e2}}", QRect(-10, 21, 300, 400)},
        {"", QRect(0, 0, 0, 0)},
        {"garbage", QRect(0, 0, 0, 0)},
        {"{{5, 6}}", QRect(5, 6, 0, 0)},
        {"{{1, 2}, {3, 4}} 9", QRect(1, 2, 3, 4)},
        {"{{1e300, 2}, {3, 4}}", QRect(0, 2, 3, 4)},
    };
    for (const auto& [text, rect] : cases) EXPECT_EQ(WNFrameText::toRect(text), rect) << text;
    EXPECT_EQ(WNFrameText::fromRect(QRect(-3, 4, 440, 123)), "{{-3, 4}, {440, 123}}");
}

TEST_F(WNWindowTest, ZoomToMiniAndBackRestoresTheExactFrameAndStoresBoth) {
    WNWindow window;
    window.setGeometry(20, 30, 760, 560);
    window.show();
    // The window system may apply a new geometry later, and the zoom below starts from the current
    // one, so the test waits for it first.
    ASSERT_TRUE(
        UiHarness::runQtUntil([&] { return window.geometry() == QRect(20, 30, 760, 560); }));
    EXPECT_TRUE(window.tabView()->isVisible());
    EXPECT_TRUE(window.bottomToolBarView()->isVisible());

    window.zoomAction()->trigger();
    // Zooming keeps the top left corner at (20, 30) and changes only the size.
    EXPECT_EQ(window.geometry(), QRect(QPoint(20, 30), window.miniSize()));
    EXPECT_EQ(window.contentView()->width(), 440);
    EXPECT_EQ(window.contentView()->height(), 101);
    EXPECT_FALSE(window.tabView()->isVisible());
    EXPECT_FALSE(window.bottomToolBarView()->isVisible());
    EXPECT_TRUE(window.topBand()->isVisible());

    window.zoomAction()->trigger();
    EXPECT_EQ(window.geometry(), QRect(20, 30, 760, 560));
    EXPECT_TRUE(window.tabView()->isVisible());
    EXPECT_TRUE(window.bottomToolBarView()->isVisible());
    // The tab view starts 128 below the top and leaves 23 for the bottom bar; a content height of
    // 560 would give it 409.
    EXPECT_EQ(window.tabView()->geometry(),
              QRect(0, 128, 760, window.contentView()->height() - 128 - 23));

    // One zoom in each direction has happened by now, so both keys must be in the file.
    QJsonObject stored = storedFile();
    EXPECT_EQ(stored.value(Delegate::kNotMinimizedFrameKey).toString(), "{{20, 30}, {760, 560}}");
    EXPECT_EQ(stored.value(Delegate::kMinimizedFrameKey).toString(),
              WNFrameText::fromRect(QRect(QPoint(20, 30), window.miniSize())));

    // The mini window comes back where it was last, wherever the full one is.
    window.setGeometry(60, 70, 760, 560);
    ASSERT_TRUE(
        UiHarness::runQtUntil([&] { return window.geometry() == QRect(60, 70, 760, 560); }));
    window.zoomAction()->trigger();
    // The stored corner (20, 30) wins over the corner (60, 70) of the full window being left.
    EXPECT_EQ(window.geometry(), QRect(QPoint(20, 30), window.miniSize()));
}

TEST_F(WNWindowTest, UnusableStoredFramesGiveTheDefaults) {
    // In order: nothing, no numbers, a size too small, a width of 440 that still counts as mini,
    // and a usable size far off the screen.
    const char* fullCases[] = {"", "garbage", "{{0, 0}, {100, 100}}", "{{30, 30}, {440, 600}}",
                               "{{9000, 9000}, {760, 560}}"};
    WNWindow window;
    window.show();
    for (const char* stored : fullCases) {
        SCOPED_TRACE(stored);
        // The mini size makes the delegate answer with the full frame, which is the one under test
        // here.
        window.setGeometry(QRect(QPoint(10, 10), window.miniSize()));
        prefs().set(Delegate::kNotMinimizedFrameKey, stored);
        QRect target = window.windowDelegate().windowWillUseStandardFrame();
        EXPECT_EQ(target, window.windowDelegate().defaultFullFrame());
        EXPECT_GT(target.width(), 440);
        EXPECT_GE(target.height(), Delegate::kMinimumFullHeight);
    }
    // The second frame has a plausible size but lies off the screen, so its position cannot be
    // used.
    const char* miniCases[] = {"", "{{-9000, 5}, {440, 101}}"};
    for (const char* stored : miniCases) {
        SCOPED_TRACE(stored);
        // A width of 700 means full mode, so the answer is now the mini frame. Without a usable
        // stored one it takes the window's present corner, (40, 50).
        window.setGeometry(40, 50, 700, 500);
        prefs().set(Delegate::kMinimizedFrameKey, stored);
        EXPECT_EQ(window.windowDelegate().windowWillUseStandardFrame(),
                  QRect(QPoint(40, 50), window.miniSize()));
    }
}

TEST_F(WNWindowTest, ModeFollowsTheWidth) {
    WNWindow window;
    window.show();
    // 441 is the narrowest full width and 440 is already mini. A request for 300 ends at 440,
    // hence the std::max in the wait. Neighbouring cases end at different widths (441, 440, 800,
    // 440), so the wait cannot be satisfied by the width of the case before.
    const std::pair<int, bool> cases[] = {{441, true}, {440, false}, {800, true}, {300, false}};
    for (const auto& [width, full] : cases) {
        window.resize(width, 500);
        ASSERT_TRUE(UiHarness::runQtUntil(
            [&] { return window.contentView()->width() == std::max(width, 440); }));
        EXPECT_EQ(window.tabView()->isVisible(), full) << width;
        EXPECT_EQ(window.bottomToolBarView()->isVisible(), full) << width;
    }
}

TEST_F(WNWindowTest, SpaceBarPostsFromEverywhereButTextFields) {
    WNWindow window;
    window.setGeometry(10, 10, 760, 560);
    // Widgets that take Space for themselves when nobody else does.
    auto* page = window.tabView()->widget(WNWindow::kSongListPage);
    auto* table = new QTableWidget(3, 2, page);
    auto* list = new QListWidget(page);
    list->addItems({"a", "b"});
    auto* button = new QPushButton("Tom && Jerry", page);
    auto* plain = new QWidget(page);
    plain->setFocusPolicy(Qt::StrongFocus);
    table->setGeometry(0, 0, 200, 100);
    list->setGeometry(210, 0, 100, 100);
    button->setGeometry(320, 0, 100, 30);
    plain->setGeometry(430, 0, 50, 50);
    window.tabView()->setCurrentIndex(WNWindow::kSongListPage);
    // Keyboard focus needs an active window, so the test stops here if activation fails.
    ASSERT_TRUE(UiHarness::showAndActivate(&window));

    int posts = 0;
    const void* object = nullptr;
    // The handler writes to locals by reference and therefore has to be removed before the test
    // returns.
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        kWNSpaceBarHitNotification, nullptr, [&](const platform::Notification& n) {
            ++posts;
            object = n.object.get();
        });
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });

    struct Case {
        const char* name;
        QWidget* focus;
        Qt::Key key;
        int posts;
    };
    // The last two cases expect no post: one has Space going to a text field, the other has a
    // different key going to a widget that does post for Space.
    const Case cases[] = {
        {"table", table, Qt::Key_Space, 1},
        {"list", list, Qt::Key_Space, 1},
        {"button", button, Qt::Key_Space, 1},
        {"plain widget", plain, Qt::Key_Space, 1},
        {"search field", window.searchField(), Qt::Key_Space, 0},
        {"letter a", table, Qt::Key_A, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        posts = 0;
        object = nullptr;
        c.focus->setFocus();
        // A key sent before the focus has arrived would test the wrong situation, so a timeout
        // ends the test.
        ASSERT_TRUE(UiHarness::runQtUntil([&] { return c.focus->hasFocus(); }));
        QTest::keyClick(c.focus, c.key);
        EXPECT_EQ(posts, c.posts);
        if (c.posts) {
            EXPECT_EQ(object, &window);
        }
    }
    // The one Space sent to the search field was typed as text instead of being swallowed.
    EXPECT_EQ(window.searchField()->text(), " ");
    // A focused QPushButton normally clicks on Space; no click means that the key was taken before
    // the button acted on it.
    EXPECT_EQ(clicks, 0);
    platform::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(WNWindowTest, StartPageSpinsAndStatusLineIsPlainText) {
    WNWindow window;
    window.resize(760, 560);
    window.show();
    window.showStartPage();
    EXPECT_EQ(window.tabView()->currentIndex(), WNWindow::kStartPage);
    EXPECT_TRUE(window.startPageSpinner()->isAnimating());
    int first = window.startPageSpinner()->step();
    // isAnimating() alone would not show that the timer runs, so this waits until the step really
    // changes.
    EXPECT_TRUE(UiHarness::runQtUntil([&] { return window.startPageSpinner()->step() != first; }));
    window.setStatusLine("<b>12</b> songs & more");
    // The tags and the bare "&" must come back as they were given, not read as markup.
    EXPECT_EQ(window.statusLine()->shownText(), "<b>12</b> songs & more");
    EXPECT_EQ(window.controlServicesPopup()->count(), 1);
}

TEST_F(WNWindowTest, PortShowsTheStatusLineAndTheStartPage) {
    WNWindow window;
    window.resize(760, 560);
    // Starts on another page, so that the start page seen at the end must come from the port's
    // call.
    window.tabView()->setCurrentIndex(WNWindow::kBrowserPage);
    WNQtUserInterface port(window);
    WNUserInterfacePort& ui = port;
    ui.bottomBarStatusDidChange("3 songs from one artist", true);
    ui.showStartPage();
    // Comes after showStartPage() on purpose: the checks below expect the start page to stay in
    // front.
    ui.reloadViewOfViewMode(1);
    EXPECT_EQ(window.statusLine()->text(), "3 songs from one artist");
    EXPECT_EQ(window.tabView()->currentIndex(), WNWindow::kStartPage);
    EXPECT_TRUE(window.startPageSpinner()->isAnimating());
}

TEST(WNMainQueueBridge, QtLoopRunsTasksQueuedFromOtherThreads) {
    // Queued from a worker thread; they run on this (the GUI) thread, in
    // order, and a task's own follow-up task runs too.
    std::vector<int> ran;
    bool onGuiThread = true;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            // Takes i by value because the task runs after the loop has moved on; the other
            // captures outlive the tasks.
            platform::dispatchMain([&, i] {
                onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
                ran.push_back(i);
                // Queued while the last task is running, so 3 can only land behind 0, 1 and 2.
                if (i == 2) platform::dispatchMain([&] { ran.push_back(3); });
            });
        }
    });
    // After the join all three tasks are queued although this thread's loop has not yet run, so
    // they have to wait for it.
    worker.join();
    EXPECT_TRUE(UiHarness::runQtUntil([&] { return ran.size() == 4; }));
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(onGuiThread);
}

TEST(WNGuiLauncher, FailedStartShowsTheReasonAndLeavesNoWindow) {
    auto noWindowShown = [] {
        // The list also holds hidden widgets, so only visible ones count as a window left behind.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible()) return false;
        }
        return true;
    };
    std::vector<std::string> shown;
    auto showError = [&](const std::string& reason) { shown.push_back(reason); };
    {
        // Without its resources the program cannot begin.
        QTemporaryDir empty;
        QByteArray before = qgetenv("WAVENEST_RESOURCES");
        qputenv("WAVENEST_RESOURCES", empty.path().toUtf8());
        WNGuiLauncher launcher(showError);
        bool started = launcher.start(nullptr);
        // The environment belongs to the whole process, so the old value goes back before the
        // checks; a failing ASSERT would leave the test at once.
        qputenv("WAVENEST_RESOURCES", before);
        EXPECT_FALSE(started);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], "couldn't find defaults.plist");
        EXPECT_TRUE(noWindowShown());
    }
    {
        // Another instance holds the database folder.
        auto& prefs = platform::Preferences::standard();
        prefs.set("usePersistentStorage", true);
        std::string error;
        // The lock is held until the end of this block, so the launcher meets a folder that is
        // already taken.
        auto held = WNCacheFolderLock::acquire(WNAppDelegate::persistentDatabaseFolder(), &error);
        ASSERT_TRUE(held) << error;
        WNGuiLauncher launcher(showError);
        EXPECT_FALSE(launcher.start(nullptr));
        // Removed before the next ASSERT, which could return early and leave the setting to later
        // tests.
        prefs.remove("usePersistentStorage");
        // The list is shared by both blocks, so the second failure brings it to two entries, and a
        // start must report exactly one reason.
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_FALSE(shown[1].empty());
        EXPECT_TRUE(noWindowShown());
    }
}

}  // namespace
