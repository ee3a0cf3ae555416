/*
 * Works the controls of the preferences window, found by object name, and checks what the window
 * stores and announces. A change goes from a control into the process-wide preferences, and some
 * changes then post that the music location changed or that the server needs a restart. Because
 * the preferences are shared, the fixture clears its keys before and after each test. The live
 * tests add a running WNAppDelegate with a fake service discovery and follow the same changes on
 * to a new import pass or a new publication.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <filesystem>

#include "../app/FakeServiceDiscovery.h"
#include "UiHarness.h"
#include "app/WNAppDelegate.h"
#include "app/WNBonjourBrowser.h"
#include "app/WNNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "support/MusicFixtures.h"
#include "support/TestSupport.h"
#include "ui/WNQtUserInterface.h"
#include "ui/controls/WNShadowLabel.h"
#include "ui/panels/WNFilePathLastComponentTransformer.h"
#include "ui/panels/WNFilePathToImageTransformer.h"
#include "ui/panels/WNPreferencesWindowController.h"
#include "ui/window/WNWindow.h"

namespace {

platform::Preferences& prefs() { return platform::Preferences::standard(); }

// Removed around each test by the fixture. A test that stores another key has to remove it itself,
// as UpdaterChoicesAreStored does.
const char* const kKeys[] = {
    "sharingFolderPath", "shouldRestrictSharing", "excludePaths",         "shouldExcludePaths",
    "libraryName",       "isAvailableAsSpeaker",  "shouldCheckForUpdates"};

// Counts the two notifications of the window while alive.
class Posts {
  public:
    // Both observers capture `this`, so the object has to stay in place while they are registered.
    // The counts begin at construction, so tests create it after whatever they do not want
    // counted.
    Posts() {
        auto& center = platform::NotificationCenter::defaultCenter();
        tokens_.push_back(center.addObserver(kMusicLocationChangedNotification, nullptr,
                                             [this](const platform::Notification&) { ++music; }));
        tokens_.push_back(center.addObserver(kServerNeedsRestartNotification, nullptr,
                                             [this](const platform::Notification&) { ++server; }));
    }
    // Without the removal a later notification would count into an object that no longer exists.
    ~Posts() {
        for (auto t : tokens_) platform::NotificationCenter::defaultCenter().removeObserver(t);
    }
    int music = 0;
    int server = 0;

  private:
    std::vector<platform::NotificationCenter::Token> tokens_;
};

class WNPreferencesWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The bundled fallbacks, as the program registers them (not through
        // WNAppDelegate::initialize(), which runs once per process and would
        // spoil the launcher's test of a missing resource).
        ASSERT_TRUE(prefs().registerDefaultsFromFile(platform::resourcePath("defaults.plist")));
        // A fixed fallback, whatever the user and the host of the machine are called.
        prefs().registerDefaults({{"libraryName", "tester@wavenest-host"}});
        // Only stored values go; the defaults registered above remain and show through.
        for (const char* key : kKeys) prefs().remove(key);
    }
    void TearDown() override {
        for (const char* key : kKeys) prefs().remove(key);
    }
    // The folder chooser once it is on screen.
    QFileDialog* chooser(WNPreferencesWindowController& window) {
        // Looked up afresh on each turn, since the dialog may appear only after some events. The
        // result is null if there was none up to the time-out.
        QFileDialog* dialog = nullptr;
        UiHarness::runQtUntil([&] {
            dialog = window.findChild<QFileDialog*>("folderChooser");
            return dialog && dialog->isVisible();
        });
        return dialog;
    }
    // Chooses `folder` in the open chooser (or cancels with an empty one).
    void answer(WNPreferencesWindowController& window, const std::string& folder) {
        QFileDialog* dialog = chooser(window);
        ASSERT_TRUE(dialog) << "no folder chooser";
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal) << "a sheet on the preferences window";
        if (folder.empty()) {
            dialog->reject();
        } else {
            // Entering the folder and naming it as the selection makes that folder itself the
            // result.
            dialog->setDirectory(QString::fromStdString(folder));
            dialog->selectFile(QString::fromStdString(folder));
            // QFileDialog declares accept() protected, but it is public in QDialog. The call is
            // virtual, so the file dialog's own version runs all the same.
            static_cast<QDialog*>(dialog)->accept();
        }
        // Waits until the dialog is deleted; otherwise the next chooser() could find the old one.
        UiHarness::runQtUntil([&] { return !window.findChild<QFileDialog*>("folderChooser"); });
    }
    static void chooseSharingFolder(WNPreferencesWindowController& window) {
        // Qt sends activated() for a choice by the user, not for setCurrentIndex(), so the signal
        // is emitted here in place of a click in the list.
        emit window.findChild<QComboBox*>("sharingPopup")
            ->activated(WNPreferencesWindowController::kChooseFolderItem);
    }
};

TEST_F(WNPreferencesWindowTest, TheTransformersShowAFolderByIconAndName) {
    struct Case {
        QVariant value;
        QString name;
    };
    // Paths are tidied before the last part is taken: "/srv//media/./Jazz" becomes
    // "/srv/media/Jazz" and gives "Jazz", and a trailing slash does not lead to an empty name. The
    // root has no last part and stays "/". A number or an invalid value gives a null string.
    const Case cases[] = {
        {QString("~/Music"), "Music"},
        {QString("/srv/media/Rock/"), "Rock"},
        {QString("/srv//media/./Jazz"), "Jazz"},
        {QString("/"), "/"},
        {QVariant(42), QString()},
        {QVariant(), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.toString().toStdString());
        EXPECT_EQ(WNFilePathLastComponentTransformer::transformedValue(c.value), c.name);
        // Both transformers accept and refuse the same values: where there is no name there is no
        // icon either.
        EXPECT_EQ(WNFilePathToImageTransformer::transformedValue(c.value).isNull(),
                  c.name.isNull());
    }
    EXPECT_EQ(WNStandardizedPath("~/Music"), QDir::homePath() + "/Music");
}

TEST_F(WNPreferencesWindowTest, TheWindowShowsTheStoredValuesAndItsColours) {
    // Stored before the window is made, so the window has to pick these values up while it is
    // constructed.
    prefs().set("sharingFolderPath", "/srv/media/Rock & Roll");
    prefs().set("excludePaths", std::vector<std::string>{"/srv/media/Rock & Roll/Demos"});
    prefs().set("shouldExcludePaths", true);
    prefs().set("isAvailableAsSpeaker", false);
    prefs().set("libraryName", "Tom <b>& Jerry</b>");
    WNPreferencesWindowController window;
    auto* popup = window.findChild<QComboBox*>("sharingPopup");
    EXPECT_EQ(popup->currentIndex(), 0);
    // The entry shows only the last part of the path, and its data keeps the full path. The '&'
    // stays single, neither doubled nor taken as a shortcut.
    EXPECT_EQ(popup->itemText(0), "Rock & Roll");
    EXPECT_EQ(popup->itemData(0).toString(), "/srv/media/Rock & Roll");
    EXPECT_EQ(window.findChild<QListWidget*>("excludeListController")->item(0)->text(),
              "/srv/media/Rock & Roll/Demos");
    EXPECT_TRUE(window.findChild<QCheckBox*>("shouldExcludePaths")->isChecked());
    EXPECT_FALSE(window.findChild<QCheckBox*>("shouldRestrictSharing")->isChecked());
    EXPECT_FALSE(window.findChild<QCheckBox*>("isAvailableAsSpeaker")->isChecked());
    EXPECT_EQ(window.findChild<QLineEdit*>("libraryName")->text(), "Tom <b>& Jerry</b>");
    // An outside change shows.
    prefs().set("isAvailableAsSpeaker", true);
    EXPECT_TRUE(UiHarness::runQtUntil(
        [&] { return window.findChild<QCheckBox*>("isAvailableAsSpeaker")->isChecked(); }));

    window.resize(480, 520);
    ASSERT_TRUE(UiHarness::showAndActivate(&window));
    for (auto [name, grey] :
         {std::pair{"topSeparator", 182}, {"bottomSeparator", 182}, {"musicLocationBox", 226}}) {
        auto* part = window.findChild<QWidget*>(name);
        ASSERT_TRUE(part) << name;
        QImage image = UiHarness::grab(&window);
        // The image covers the whole window, so the point is mapped from the part to the window:
        // two pixels from the left edge, in the top row.
        QPoint at = part->mapTo(&window, QPoint(2, 0));
        EXPECT_TRUE(UiHarness::sameColour(image.pixel(at), qRgb(grey, grey, grey))) << name;
    }
}

TEST_F(WNPreferencesWindowTest, AFolderThatCannotBeSharedIsRefusedWithTheReason) {
    wntest::TempDir dir;
    wntest::writeFile(dir.file("song.mp3"), "audio");
    WNPreferencesWindowController window;
    ASSERT_TRUE(UiHarness::showAndActivate(&window));
    Posts posts;
    struct Case {
        std::string folder;
        const char* reason;
    };
    const Case cases[] = {{dir.file("gone"), "The folder does not exist."},
                          {dir.file("song.mp3"), "It is not a folder."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // Called directly, with no chooser in between, so the window's own check of the folder is
        // what is tested.
        window.sharingFolderChosen(QString::fromStdString(c.folder));
        QMessageBox* box = nullptr;
        ASSERT_TRUE(UiHarness::runQtUntil([&] {
            box = window.findChild<QMessageBox*>("sharingFolderRefusal");
            return box && box->isVisible();
        }));
        EXPECT_EQ(box->text().toStdString(), "The folder '" + c.folder + "' cannot be shared.");
        EXPECT_EQ(box->informativeText(), c.reason);
        // The message contains a path, whose characters must not be read as markup.
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        box->accept();
        // The first box has to be gone before the next case, or the lookup would find it again
        // with the wrong reason.
        UiHarness::runQtUntil(
            [&] { return !window.findChild<QMessageBox*>("sharingFolderRefusal"); });
    }
    // A refusal comes before anything is stored: no folder, no restriction to it and no
    // notification that would start an import.
    EXPECT_FALSE(prefs().hasUserValue("sharingFolderPath"));
    EXPECT_FALSE(prefs().boolForKey("shouldRestrictSharing"));
    EXPECT_EQ(posts.music, 0);
}

TEST_F(WNPreferencesWindowTest, ExcludedFoldersAreAddedOnceRemovedAndAnnounced) {
    wntest::TempDir dir;
    std::filesystem::create_directories(dir.file("Demos"));
    WNPreferencesWindowController window;
    ASSERT_TRUE(UiHarness::showAndActivate(&window));
    Posts posts;
    auto* add = window.findChild<QPushButton*>("addExcludeFolderButton");

    add->click();
    // An empty folder stands for a cancel.
    answer(window, "");
    EXPECT_EQ(posts.music, 0) << "a cancel posts nothing";
    EXPECT_TRUE(prefs().stringArrayForKey("excludePaths").empty());

    // The same folder twice: the second round leaves the list at one entry but still posts, which
    // makes the count 2.
    for (int i = 0; i < 2; ++i) {
        add->click();
        answer(window, dir.file("Demos"));
    }
    EXPECT_EQ(posts.music, 2) << "each added folder posts once";
    EXPECT_EQ(prefs().stringArrayForKey("excludePaths"),
              std::vector<std::string>{dir.file("Demos")})
        << "no duplicate, no trailing slash";

    auto* remove = window.findChild<QPushButton*>("removeExcludeFolderButton");
    auto* list = window.findChild<QListWidget*>("excludeListController");
    // Makes sure that no row is selected, so the first click on remove has nothing to take away.
    list->clearSelection();
    remove->click();
    EXPECT_EQ(posts.music, 3) << "removing with nothing selected still posts";
    EXPECT_EQ(list->count(), 1);
    list->item(0)->setSelected(true);
    remove->click();
    EXPECT_EQ(posts.music, 4);
    EXPECT_TRUE(prefs().stringArrayForKey("excludePaths").empty());

    // Turning the exclusions on changes which music counts, so it posts as well. The total is two
    // for adding, two for removing and one for this switch.
    window.findChild<QCheckBox*>("shouldExcludePaths")->click();
    EXPECT_EQ(posts.music, 5);
    EXPECT_TRUE(prefs().boolForKey("shouldExcludePaths"));
    // None of these changes concerns the server, so its restart is not asked for.
    EXPECT_EQ(posts.server, 0);
}

TEST_F(WNPreferencesWindowTest, TheLibraryNameIsTrimmedAndABlankNameRestoresTheFallback) {
    WNPreferencesWindowController window;
    ASSERT_TRUE(UiHarness::showAndActivate(&window));
    Posts posts;
    // No name is stored at this point, so this reads the registered default.
    const std::string fallback = prefs().stringForKey("libraryName");
    auto* name = window.findChild<QLineEdit*>("libraryName");
    // setText() alone does not send editingFinished(), which Qt emits on Return or when the field
    // loses the focus. The window stores the name on that signal.
    auto edit = [&](const QString& text) {
        name->setText(text);
        emit name->editingFinished();
    };
    edit(QString::fromStdString(fallback));
    EXPECT_EQ(posts.server, 0) << "nothing changed";
    // The spaces around the name are dropped before it is stored, and the new name asks for a
    // server restart.
    edit("  Office  ");
    EXPECT_EQ(prefs().stringForKey("libraryName"), "Office");
    EXPECT_EQ(posts.server, 1);
    // After trimming nothing is left, so the stored value is removed instead of being replaced by
    // an empty name. The field then shows the fallback again. The name in use changes from
    // "Office" back to the fallback, which makes a second post.
    edit("   ");
    EXPECT_FALSE(prefs().hasUserValue("libraryName"));
    EXPECT_EQ(prefs().stringForKey("libraryName"), fallback);
    EXPECT_EQ(name->text().toStdString(), fallback);
    EXPECT_EQ(posts.server, 2);
    EXPECT_EQ(posts.music, 0);
}

TEST_F(WNPreferencesWindowTest, UpdaterChoicesAreStored) {
    WNPreferencesWindowController window;
    // click() toggles an enabled box even when the window has not been shown.
    window.findChild<QCheckBox*>("shouldCheckForUpdates")->click();
    window.findChild<QCheckBox*>("updaterDownloadInBackground")->click();
    window.findChild<QCheckBox*>("shouldIncludeSystemInformationForUpdates")->click();
    // Compares the value together with its type: it has to be a JSON boolean, not merely something
    // that reads as true.
    EXPECT_EQ(prefs().object("shouldCheckForUpdates"), nlohmann::json(true));
    EXPECT_TRUE(prefs().boolForKey("updaterDownloadInBackground"));
    EXPECT_TRUE(prefs().boolForKey("shouldIncludeSystemInformationForUpdates"));
    window.findChild<QCheckBox*>("shouldCheckForUpdates")->click();
    EXPECT_EQ(prefs().object("shouldCheckForUpdates"), nlohmann::json(false))
        << "a stored no, so the launch question is not asked again";
    // These two keys are not in kKeys, so the fixture would leave them behind for later tests.
    prefs().remove("updaterDownloadInBackground");
    prefs().remove("shouldIncludeSystemInformationForUpdates");
}

// The running application: the window's changes restart the import and the
// control service.
class WNPreferencesWindowLiveTest : public WNPreferencesWindowTest {
  protected:
    // To be called after the test has prepared its folders and preferences, as the launch already
    // runs an import pass.
    void launch() {
        // No launch question from the updater.
        prefs().set("shouldCheckForUpdates", false);
        delegate_ = std::make_unique<WNAppDelegate>(ui_, discovery_);
        std::string error;
        ASSERT_TRUE(delegate_->awakeFromNib(&error)) << error;
        ASSERT_TRUE(delegate_->applicationDidFinishLaunching());
        // With the first pass counted, a later rise of the count can be set against the number
        // read just before a change.
        ASSERT_TRUE(UiHarness::runQtUntil([&] { return delegate_->importPassCount() >= 1; }));
    }
    // The delegate goes before the keys are removed, so the clean-up does not act on a running
    // application. The base version has to be called by hand, since this one overrides it.
    void TearDown() override {
        delegate_.reset();
        WNPreferencesWindowTest::TearDown();
    }
    std::string status() const { return window_.statusLine()->text().toStdString(); }
    // Returns copies in the order of publication. The fake keeps earlier entries, so publishing
    // again shows as one more entry, not as a changed one.
    std::vector<FakeServiceDiscovery::Publication> controlPublications() const {
        std::vector<FakeServiceDiscovery::Publication> out;
        for (const auto& p : discovery_.publications)
            if (p.type == kWNControlServiceName) out.push_back(p);
        return out;
    }

    // The order matters: ui_ is built on window_, and the delegate on ui_ and discovery_.
    // Destruction runs backwards, so each object goes before those it uses.
    WNWindow window_;
    WNQtUserInterface ui_{window_};
    FakeServiceDiscovery discovery_;
    std::unique_ptr<WNAppDelegate> delegate_;
};

TEST_F(WNPreferencesWindowLiveTest, ChoosingAFolderSharesItAndRestartsTheImport) {
    wntest::TempDir dir;
    // "All" gets the whole set of fixtures and "One" a single file from it, so the status line can
    // tell which folder was imported.
    const std::string all = dir.file("All"), one = dir.file("One");
    std::filesystem::create_directories(all);
    std::filesystem::create_directories(one);
    WN_MAKE_MUSIC_FIXTURES(all);
    std::filesystem::copy_file(all + "/v23.mp3", one + "/v23.mp3");
    launch();
    // Kept for comparison, because the status after the first choice has to differ from the one
    // the launch left.
    const std::string before = status();

    WNPreferencesWindowController window;
    ASSERT_TRUE(UiHarness::showAndActivate(&window));
    auto* popup = window.findChild<QComboBox*>("sharingPopup");
    // Made after the launch, so only posts from here on are counted.
    Posts posts;

    // Cancelled: nothing stored, nothing posted, the folder shown again.
    chooseSharingFolder(window);
    answer(window, "");
    EXPECT_EQ(posts.music, 0);
    EXPECT_FALSE(prefs().hasUserValue("sharingFolderPath"));
    EXPECT_EQ(popup->currentIndex(), 0);

    // Chosen: stored, sharing restricted to it, the import runs again over it.
    uint64_t passes = delegate_->importPassCount();
    chooseSharingFolder(window);
    answer(window, all);
    EXPECT_EQ(prefs().stringForKey("sharingFolderPath"), all);
    EXPECT_TRUE(prefs().boolForKey("shouldRestrictSharing"))
        << "a chosen folder only counts while sharing is restricted to it";
    EXPECT_EQ(posts.music, 1);
    EXPECT_EQ(popup->currentIndex(), 0);
    EXPECT_EQ(popup->itemText(0), "All");
    EXPECT_TRUE(window.findChild<QCheckBox*>("shouldRestrictSharing")->isChecked());
    // Waits for both the count and the text, so the test does not depend on which of them changes
    // first.
    ASSERT_TRUE(UiHarness::runQtUntil(
        [&] { return delegate_->importPassCount() > passes && status() != before; }, 20000))
        << "status stayed \"" << status() << "\"";
    EXPECT_NE(status(), "");

    passes = delegate_->importPassCount();
    chooseSharingFolder(window);
    answer(window, one);
    // The folder holds one file, and the line for the counts 1 and 1 is what a pass over it gives.
    // Songs left over from "All" would show up as higher counts.
    ASSERT_TRUE(UiHarness::runQtUntil(
        [&] { return status() == WNAppDelegate::statusLineForCounts(1, 1); }, 20000))
        << "status stayed \"" << status() << "\"";
    EXPECT_GT(delegate_->importPassCount(), passes);
    EXPECT_EQ(posts.music, 2);
    // The written preferences are what the next run reads.
    prefs().reload();
    EXPECT_EQ(prefs().stringForKey("sharingFolderPath"), one);
}

TEST_F(WNPreferencesWindowLiveTest, OfferingAsSpeakerRepublishesTheControlService) {
    launch();
    auto first = controlPublications();
    // Launching publishes the control service exactly once; the sizes 2 and 3 below build on that.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].txt.at("isAvailableAsSpeaker"), "1");

    WNPreferencesWindowController window;
    ASSERT_TRUE(UiHarness::showAndActivate(&window));
    auto* speaker = window.findChild<QCheckBox*>("isAvailableAsSpeaker");
    // The click below only turns the offer off if the box starts out checked.
    ASSERT_TRUE(speaker->isChecked());
    speaker->click();
    // The preference is stored by the click itself, while the new publication follows through the
    // event loop and is waited for.
    EXPECT_FALSE(prefs().boolForKey("isAvailableAsSpeaker"));
    ASSERT_TRUE(UiHarness::runQtUntil([&] { return controlPublications().size() == 2; }, 10000));
    auto again = controlPublications().back();
    EXPECT_EQ(again.txt.at("isAvailableAsSpeaker"), "0");
    // The name stays the same, so the service is announced under the identity it had, with only
    // its record changed from "1" to "0".
    EXPECT_EQ(again.name, delegate_->localServiceID());
    EXPECT_EQ(again.port, first[0].port) << "the port it had before";

    // Back on again: this needs a third publication, with "1" in its record, and not a return to
    // the first entry.
    speaker->click();
    ASSERT_TRUE(UiHarness::runQtUntil([&] { return controlPublications().size() == 3; }, 10000));
    EXPECT_EQ(controlPublications().back().txt.at("isAvailableAsSpeaker"), "1");
}

}  // namespace
