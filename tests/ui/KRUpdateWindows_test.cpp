/*
 * Drives the alert that offers a release and the panel that shows its progress, both on their own
 * and through a real VEDeduver. In the end-to-end tests a loopback server delivers the feed whose
 * address stands in the preferences, the updater compares it with a bundle of version 0.1.0 and
 * asks through WNQtUserInterface, and the test finds the resulting windows among the application's
 * top-level widgets. The feed address and the port must be set before checkForUpdates().
 * Preferences, key and link opener are shared by the whole process, so the tests put them back or
 * replace them when they are done.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest/QTest>
#include <fstream>

#include "UiHarness.h"
#include "VEDeduver/KRBundleVerifier.h"
#include "VEDeduver/KRRelease.h"
#include "VEDeduver/QXUpdaterPreferencesManager.h"
#include "VEDeduver/VEDeduver.h"
#include "platform/Preferences.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"
#include "ui/WNQtUserInterface.h"
#include "ui/WNUrlOpener.h"
#include "ui/controls/WNSpinner.h"
#include "ui/panels/KRUpdateAlertController.h"
#include "ui/panels/KRUpdateStatusController.h"
#include "ui/panels/WNSafeTextBrowser.h"
#include "ui/window/WNWindow.h"

namespace {

// Builds a release in memory, so that an alert can be tested with chosen notes and without a feed.
// `conditions` goes to the alert's second text view, apart from the notes.
KRReleaseRef release(std::string notes, std::string conditions = "") {
    auto r = std::make_shared<KRRelease>();
    r->title = "Wavenest 0.2.0 (2)";
    r->versionString = "0.2.0";
    r->releaseNotes = std::move(notes);
    r->updateConditions = std::move(conditions);
    return r;
}

// The shown top-level window of type T, if any.
template <class T>
T* shownWindow() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // The list also holds hidden windows, so without the visibility check an alert that was
        // closed but not yet deleted would still be found. The cast gives null for windows of
        // other types.
        if (auto* window = qobject_cast<T*>(w); window && window->isVisible()) return window;
    }
    return nullptr;
}

// The update alert on screen, if any.
KRUpdateAlertController* shownAlert() { return shownWindow<KRUpdateAlertController>(); }

// While alive the program counts as a build that can install updates
// (a key of the tests'), so that "Install" downloads; these tests never get
// as far as checking a signature.
class InstallingBuild {
  public:
    InstallingBuild() { KRBundleVerifier::useKeyOfTestBuild(std::string(64, '7')); }
    // Runs on each way out of the test, also when a failed ASSERT returns early, so the tests' key
    // does not reach the next test.
    ~InstallingBuild() { KRBundleVerifier::useKeyOfTestBuild(""); }
    // A copy would replace the key on its own destruction while the first object still counts on
    // it.
    InstallingBuild(const InstallingBuild&) = delete;
    InstallingBuild& operator=(const InstallingBuild&) = delete;
};

// An updater of a running Wavenest 0.1.0 (1) on system 12 that asks
// through the window's port `ui`.
std::shared_ptr<VEDeduver> updaterOfVersion1(const std::string& folder, WNQtUserInterface& ui) {
    auto updater = std::make_shared<VEDeduver>();
    // Bundle version 1 is below the 2 of the feeds used here, so their release is offered as an
    // update. The name matches the feeds' AppName.
    updater->setBundleForTesting(platform::Bundle(folder,
                                                  {{"CFBundleName", "Wavenest"},
                                                   {"CFBundleShortVersionString", "0.1.0"},
                                                   {"CFBundleVersion", "1"}},
                                                  nlohmann::json::object()));
    // A fixed system version keeps the result independent of the machine that runs the test.
    updater->setSystemVersionForTesting("12");
    // The port is passed as a plain pointer and belongs to the caller, who has to keep it alive
    // until it is taken away again with setUserInterface(nullptr).
    updater->setUserInterface(&ui);
    return updater;
}

// Links handed to the desktop while alive.
class OpenedLinks {
  public:
    OpenedLinks() {
        // The opener holds a pointer to this object, so it must not stay installed longer than the
        // object lives.
        WNUrlOpener::setOpenerForTesting([this](const QUrl& url) { urls << url.toString(); });
    }
    ~OpenedLinks() {
        // An opener that does nothing takes over, so a link followed in a later test does not
        // start a browser.
        WNUrlOpener::setOpenerForTesting([](const QUrl&) {});
    }
    QStringList urls;
};

TEST(KRUpdateAlertTest, TheButtonsDriveTheUpdatersChoices) {
    // The download link does not lead to the server below: the test cancels the download right
    // after its start, so nothing has to be served there.
    const std::string feed =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed><AppName>Wavenest</AppName><Releases>"
        "<Release><Version>0.2.0</Version><BundleVersion>2</BundleVersion><IsBeta>NO</IsBeta>"
        "<DownloadLink>http://127.0.0.1:9/Wavenest-0.2.0.tar.gz</DownloadLink>"
        "<Changes><![CDATA[<p>Faster <b>search</b></p>]]></Changes></Release>"
        "</Releases></feed>";
    wntest::LoopbackHttpServer server([&](const wntest::LoopbackHttpServer::Request&) {
        wntest::LoopbackHttpServer::Reply reply;
        reply.body = feed;
        return reply;
    });
    wntest::TempDir dir;
    InstallingBuild build;
    auto& prefs = platform::Preferences::standard();
    prefs.set(kUpdateURLKey, server.baseURL() + "/feed.xml");
    // Declared before the port, which refers to it, and therefore destroyed after it.
    WNWindow window;
    WNQtUserInterface ui(window);
    // `choice` is the number the button carries as its tag; `skipped` is the version that must be
    // stored as skipped once the choice is handled.
    struct Case {
        const char* button;
        int choice;
        std::optional<std::string> skipped;
    };
    const Case cases[] = {{"skipButton", 2, "0.2.0"},
                          {"laterButton", 1, std::nullopt},
                          {"installButton", 0, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        // Starts each round with a different skipped version. This shows that Later and Install
        // clear the entry rather than leave it alone, and it replaces the 0.2.0 that the skip
        // round stores.
        QXUpdaterPreferencesManager::setUpdaterSkippedReleaseVersion("0.1.5");
        auto updater = updaterOfVersion1(dir.path(), ui);
        updater->checkForUpdates();
        // The feed is fetched while Qt's event loop runs, so the alert appears some time after
        // checkForUpdates() has returned.
        ASSERT_TRUE(UiHarness::runQtUntil([] { return shownAlert() != nullptr; }, 10000));
        KRUpdateAlertController* alert = shownAlert();
        EXPECT_EQ(alert->titleText(), "Wavenest 0.2.0 (2)");
        EXPECT_TRUE(alert->releaseWebView()->toPlainText().contains("Faster search"));
        auto* button = alert->findChild<QPushButton*>(c.button);
        ASSERT_TRUE(button);
        EXPECT_EQ(button->property("tag").toInt(), c.choice);
        // Exactly one button may react to Return, the one with choice 0.
        EXPECT_EQ(button->isDefault(), c.choice == 0) << "Return installs";
        ASSERT_TRUE(updater->updateInProgress());
        // The checks that follow do not run the event loop, so the click itself must close the
        // alert and hand the choice to the updater.
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_FALSE(alert->isVisible());
        if (c.choice == 0) {
            // Install starts the download in the progress panel; the panel's
            // Cancel ends it and closes the panel.
            EXPECT_TRUE(updater->updateInProgress());
            ASSERT_TRUE(shownWindow<KRUpdateStatusController>());
            // Called on the updater directly; the click on the panel's own button is covered by
            // the Escape test below.
            updater->cancelDownload();
            EXPECT_FALSE(shownWindow<KRUpdateStatusController>());
        }
        // Skip and Later end the update with the click alone, Install only after the cancel above.
        EXPECT_FALSE(updater->updateInProgress());
        EXPECT_EQ(QXUpdaterPreferencesManager::updaterSkippedReleaseVersion(), c.skipped);
        // Detached while `ui` still exists; the next round builds a new updater on the same port.
        updater->setUserInterface(nullptr);
    }
    prefs.remove(kUpdateURLKey);
    QXUpdaterPreferencesManager::setUpdaterSkippedReleaseVersion(std::nullopt);
}

TEST(KRUpdateAlertTest, AnAlertWithoutAHandlerStillClosesAndClosingAnswersLater) {
    KRUpdateAlertController silent(release("<p>x</p>"), nullptr);
    silent.show();
    // Without a handler nobody takes the answer, but the click must still close the alert.
    silent.findChild<QPushButton*>("installButton")->click();
    EXPECT_FALSE(silent.isVisible());

    std::vector<int> answers;
    KRUpdateAlertController alert(
        release("<p>x</p>"), [&](VEDeduverUpdateAlert&, int choice) { answers.push_back(choice); });
    alert.show();
    // The qualified name takes Qt's own close(), which sends a close event like the button in the
    // title bar does.
    alert.QDialog::close();
    // click() also works on a button that is no longer visible. A second answer would make the
    // list {1, 2}, since skipping is choice 2.
    alert.findChild<QPushButton*>("skipButton")->click();
    EXPECT_EQ(answers, std::vector<int>{1}) << "one answer: the window's close button means later";
}

TEST(KRUpdateAlertTest, NotesShowInTheWrapperAndStopTheSpinner) {
    // Collects the links, so that the clicks below do not open a browser.
    OpenedLinks links;
    KRUpdateAlertController alert(
        release("<p>New: <a href=\"https://wavenest.invalid/notes\">details</a>, "
                "<a href=\"file:///etc/passwd\">f</a> <a href=\"javascript:alert(1)\">j</a>"
                "<img src=\"file:///etc/hosts\"></p>"),
        nullptr);
    alert.show();
    // No event loop has run since show(), so the notes must be loaded by the time show() returns.
    EXPECT_TRUE(alert.webViewFinishedLoading());
    EXPECT_FALSE(alert.releaseNotesSpinner()->isVisible()) << "hidden once the notes are there";
    // This release has no conditions, and its notes must not turn up in their view.
    EXPECT_TRUE(alert.updateConditionsWebView()->toPlainText().isEmpty());
    EXPECT_TRUE(alert.releaseWebView()->toPlainText().contains("New: details"));

    for (const char* url : {"https://wavenest.invalid/notes", "file:///etc/passwd",
                            "javascript:alert(1)", "http://wavenest.invalid/a"}) {
        // The signal is sent directly, which tests the handler for each scheme whatever the
        // browser made of the links. The last address does not even occur in the notes.
        emit alert.releaseWebView()->anchorClicked(QUrl(url));
    }
    EXPECT_EQ(links.urls,
              (QStringList{"https://wavenest.invalid/notes", "http://wavenest.invalid/a"}))
        << "only http and https leave the window";
    // Following a link must not make the browser load the target in place of the notes.
    EXPECT_TRUE(alert.releaseWebView()->toPlainText().contains("New: details")) << "the notes stay";
    // An invalid QVariant means that nothing was loaded: the image in the notes cannot pull in a
    // local file.
    EXPECT_FALSE(alert.releaseWebView()
                     ->loadResource(QTextDocument::ImageResource, QUrl("file:///etc/hosts"))
                     .isValid());
}

TEST(KRUpdateAlertTest, WithoutNotesTheSpinnerKeepsTurningInTheMiddle) {
    // The conditions are filled in even though the notes are missing; the two views do not wait
    // for each other.
    KRUpdateAlertController alert(release("", "<p>Needs 12</p>"), nullptr);
    alert.show();
    // Lets the pending layout and resize events run before positions are read.
    QApplication::processEvents();
    WNSpinner* spinner = alert.releaseNotesSpinner();
    EXPECT_FALSE(alert.webViewFinishedLoading());
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_TRUE(spinner->isAnimating());
    EXPECT_EQ(spinner->size(), QSize(32, 32));
    QWidget* container = alert.findChild<QWidget*>("releaseNotesContainer");
    QPoint centre = container->rect().center();
    // Half of the 32 pixels lies on each side of the centre. QRect::center() rounds down: in a
    // container 400 wide it is at 199, which puts the spinner at 183.
    EXPECT_EQ(spinner->pos(), centre - QPoint(16, 16));
    EXPECT_TRUE(alert.releaseWebView()->toPlainText().isEmpty());
    EXPECT_TRUE(alert.updateConditionsWebView()->toPlainText().contains("Needs 12"));
}

TEST(KRUpdateAlertTest, EveryPlaceholderOfTheWrapperTakesTheNotes) {
    wntest::TempDir resources;
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the alert reads it.
    std::ofstream(resources.file("updaterReleaseNotes.html"))
        << "<html><body><div>__RELEASE_NOTES__</div><hr><div>__RELEASE_NOTES__</div></body></html>";
    const char* before = std::getenv("WAVENEST_RESOURCES");
    // Copied, because the pointer from getenv() may no longer be valid after setenv().
    std::string saved = before ? before : "";
    // Set only while the alert is constructed, which is when it reads the wrapper.
    setenv("WAVENEST_RESOURCES", resources.path().c_str(), 1);
    // The byte 0xff cannot occur in valid UTF-8. The escape ends at the `<`, which is not a
    // hexadecimal digit.
    KRUpdateAlertController alert(release("<p>Twice \xff</p>"), nullptr);
    setenv("WAVENEST_RESOURCES", saved.c_str(), 1);
    QString text = alert.releaseWebView()->toPlainText();
    // Replacing only the first placeholder would give a count of 1.
    EXPECT_EQ(text.count("Twice"), 2);
    EXPECT_TRUE(text.contains(QChar::ReplacementCharacter)) << "invalid UTF-8 shows as such";
}

TEST(KRUpdateStatusTest, TheProgressBarAtNoneHalfAndAnUnknownSize) {
    KRUpdateStatusController panel;
    panel.show();
    QProgressBar* bar = panel.progressBar();
    // `max` and `value` are doubles because sizes such as 5e9 do not fit the int of a
    // QProgressBar. The panel has to scale them, so the test compares the filled fraction (2.5e9
    // of 5e9 gives 0.5) and not the bar's own numbers.
    struct Case {
        double max;
        double value;
        bool busy;
        double fraction;
    };
    const Case cases[] = {
        {5e9, 0, false, 0.0},      // 0 % of a file over 2 GiB
        {5e9, 2.5e9, false, 0.5},  // 50 %
        {0, 0, true, 0},           // size not known yet
        {-1, 300, true, 0},        // no length sent
        {100, 250, false, 1.0},    // more than announced: full, never over
    };
    // The cases share one panel, so the last one also shows that a known size brings the bar back
    // out of the busy state.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max);
        panel.beginActionWithTitle("Downloading update...", c.max, "status");
        panel.setProgressValue(c.value);
        // A QProgressBar whose minimum and maximum are both 0 shows the busy indicator.
        EXPECT_EQ(bar->minimum() == 0 && bar->maximum() == 0, c.busy);
        // The range of a busy bar is 0, and the fraction would divide by it.
        if (!c.busy) {
            EXPECT_DOUBLE_EQ(
                double(bar->value() - bar->minimum()) / (bar->maximum() - bar->minimum()),
                c.fraction);
        }
    }
    panel.setProgressValue(0.25);
    panel.beginActionWithTitle("Ready to install", 1, "");
    // The value is kept as given, not as a share of the maximum, so a caller that wants a new step
    // to start at zero must set it.
    EXPECT_EQ(panel.progressValue(), 0.25) << "a new step keeps the value";
    EXPECT_EQ(panel.title(), "Ready to install");
    EXPECT_EQ(panel.maxProgressValue(), 1);
}

TEST(KRUpdateStatusTest, TheActionButtonFitsItsTitleAndSitsAtTheRight) {
    KRUpdateStatusController panel;
    ASSERT_TRUE(UiHarness::showAndActivate(&panel));
    int pressed = 0;
    // The last argument decides whether the button is the default one that Return presses.
    panel.setButtonTitle(
        "Install and Relaunch", [&] { ++pressed; }, true);
    QPushButton* button = panel.actionButton();
    EXPECT_EQ(panel.buttonTitle(), "Install and Relaunch");
    EXPECT_EQ(button->width(), button->sizeHint().width() + 15);
    // QRect::right() is the last column inside the button, hence the - 1: in a panel 420 wide a
    // right() of 404 leaves 420 - 404 - 1 = 15.
    EXPECT_EQ(panel.width() - button->geometry().right() - 1, 15);
    QTest::keyClick(&panel, Qt::Key_Return);
    EXPECT_EQ(pressed, 1) << "Return presses the default button";

    int cancelled = 0;
    // Replaces the handler along with the title; `pressed` staying at 1 below proves that the old
    // one is gone.
    panel.setButtonTitle(
        "Cancel", [&] { ++cancelled; }, false);
    QTest::keyClick(&panel, Qt::Key_Return);
    EXPECT_EQ(cancelled, 0) << "Return does not cancel";
    button->click();
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(pressed, 1);
    panel.setButtonEnabled(false);
    EXPECT_FALSE(button->isEnabled());
}

TEST(KRUpdateStatusTest, ThePanelKeepsItsPositionUnderItsFrameName) {
    auto& prefs = platform::Preferences::standard();
    const std::string key = "NSWindow Frame updaterStatusPanel";
    // Without a stored frame the first panel has to choose its own place.
    prefs.remove(key);
    QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    {
        // Each panel lives in its own block, so the position must be stored by the time it is
        // destroyed and read when the next one is constructed.
        KRUpdateStatusController panel;
        EXPECT_EQ(panel.geometry().center(), area.center()) << "centred the first time";
        panel.show();
        panel.move(100, 120);
        panel.hide();
    }
    {
        KRUpdateStatusController panel;
        EXPECT_EQ(panel.pos(), QPoint(100, 120)) << "where it was left";
    }
    prefs.set(key, "{{5000, 5000}, {420, 132}}");  // a screen that is gone
    {
        KRUpdateStatusController panel;
        EXPECT_EQ(panel.geometry().center(), area.center());
    }
    prefs.remove(key);
}

// The progress panel closed with Escape during a download: the download
// goes on, and a check from the menu brings the panel back to the front
// (not "An update is already running."), where Cancel still works.
TEST(KRUpdateStatusTest, EscapeDuringADownloadThenACheckBringsThePanelBack) {
    wntest::LoopbackHttpServer server(
        [](const wntest::LoopbackHttpServer::Request& request) {
            wntest::LoopbackHttpServer::Reply reply;
            // Tests for a prefix, so a query after the path does not matter.
            if (request.target.rfind("/feed.xml", 0) == 0) {
                reply.body =
                    "<feed><AppName>Wavenest</AppName><Releases><Release><Version>0.2.0"
                    "</Version><BundleVersion>2</BundleVersion><DownloadLink>http://" +
                    request.headers.at("host") +
                    "/Wavenest-0.2.0.tar.gz</DownloadLink></Release></Releases></feed>";
            } else {
                // Slow enough to last the whole test.
                reply.body = std::string(8 << 20, 'x');
                // 8 MiB at 64 KiB per second take 128 seconds, far more than the waits below add
                // up to.
                reply.bytesPerSecond = 64 << 10;
            }
            return reply;
        },
        true);
    wntest::TempDir dir;
    InstallingBuild build;
    auto& prefs = platform::Preferences::standard();
    prefs.set(kUpdateURLKey, server.baseURL() + "/feed.xml");
    WNWindow window;
    WNQtUserInterface ui(window);
    auto updater = updaterOfVersion1(dir.path(), ui);
    // Any updater alert is answered and noted (it would wait for a click).
    QStringList alerts;
    // A timer also fires inside the event loop of a modal box, so an unexpected alert is closed
    // and noted instead of blocking the test.
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box && box->isVisible() && box->objectName() == "updaterAlert") {
                alerts << box->informativeText();
                box->done(0);
            }
        }
    });
    answerer.start(10);

    updater->checkForUpdates();
    ASSERT_TRUE(UiHarness::runQtUntil([] { return shownAlert() != nullptr; }, 10000));
    QTest::mouseClick(shownAlert()->findChild<QPushButton*>("installButton"), Qt::LeftButton);
    // Becomes null when the panel is deleted, which the end of the test relies on.
    QPointer<KRUpdateStatusController> panel = shownWindow<KRUpdateStatusController>();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(UiHarness::showAndActivate(panel));
    // Waits for the first progress report, so that Escape arrives in the middle of the download.
    ASSERT_TRUE(
        UiHarness::runQtUntil([&] { return panel->statusText().contains("downloaded."); }, 10000));

    QTest::keyClick(panel, Qt::Key_Escape);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(updater->updateInProgress());
    EXPECT_EQ(panel->title(), "Downloading update...");

    // Takes the focus away from where the panel was, so that the second check has to bring the
    // panel to the front itself.
    window.show();
    window.activateWindow();
    updater->checkForUpdates();
    // The result is not tested here because the expectations below report a timeout more
    // precisely.
    UiHarness::runQtUntil([&] { return panel->isActiveWindow(); }, 2000);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->isActiveWindow());
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join(" | ").toStdString();
    EXPECT_EQ(panel->buttonTitle(), "Cancel");

    QTest::mouseClick(panel->actionButton(), Qt::LeftButton);
    EXPECT_FALSE(updater->updateInProgress());
    UiHarness::runQtUntil([&] { return panel.isNull(); }, 2000);
    // The panel may be deleted later by the event loop or just stay hidden; both count as closed.
    EXPECT_TRUE(panel.isNull() || !panel->isVisible());
    updater->setUserInterface(nullptr);
    prefs.remove(kUpdateURLKey);
}

// Before a step that blocks, the window handles what is pending; the ready
// panel (else the main window) asks for the user's attention.
TEST(KRUpdateStatusTest, ThePortHandlesPendingEventsAndAsksForAttention) {
    WNWindow window;
    WNQtUserInterface ui(window);
    bool handled = false;
    // A queued call runs only when events are processed, so `handled` shows that the port really
    // did so.
    QMetaObject::invokeMethod(
        qApp, [&] { handled = true; }, Qt::QueuedConnection);
    ui.processPendingEvents();
    EXPECT_TRUE(handled);

    std::vector<QWidget*> asked;
    ui.setAttentionRequestedForTesting([&](QWidget* w) { asked.push_back(w); });
    // No progress panel is on screen yet, so the main window is the one that asks.
    ui.requestUserAttention();
    auto panel = ui.showStatusPanel();
    QWidget* panelWindow = shownWindow<KRUpdateStatusController>();
    ASSERT_TRUE(panelWindow);
    // Now the panel is shown and takes over from the main window.
    ui.requestUserAttention();
    EXPECT_EQ(asked, (std::vector<QWidget*>{&window, panelWindow}));
}

}  // namespace
