// The song context menu: its title line, the items for a song held here
// (checked against this instance's own database) and none for a peer's,
// the music-library line, reopening, and right clicks in the browser.
#include "ui/menu/WNSongContextMenuController.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <fstream>

#include "UiHarness.h"
#include "iTunes/WNITunesLibraryAdapter.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"
#include "support/WNLibraryFixture.h"
#include "ui/browser/WNBrowser.h"
#include "ui/browser/WNBrowserViewController.h"
#include "ui/menu/WNDesktopActions.h"
#include "ui/menu/WNSongFileActions.h"

namespace {

using wntest::proxy;

// The shown view of the tests: answers a fixed selection.
class FixedSelection final : public WNSongSelectionProtocol {
  public:
    // Selecting does nothing and the list of playable songs is empty, so a test steers the menu
    // through the selection field alone, which open() fills.
    void selectSongsForSongProxy(const std::shared_ptr<Song>&) override {}
    std::shared_ptr<Song> songProxyForSelection() override { return selection; }
    std::vector<std::shared_ptr<Song>> songProxiesForSelectedPlayableSongs() override { return {}; }
    std::shared_ptr<Song> selection;
};

// Stands in for the file manager and the music player: it launches nothing and keeps the exact
// paths in the order they came, one list per action, so a test also sees when the wrong action
// ran.
class RecordingFileActions final : public WNSongFileActions {
  public:
    void revealInFileManager(const std::string& path) override { revealed.push_back(path); }
    void openInMusicPlayer(const std::string& path) override { opened.push_back(path); }
    std::vector<std::string> revealed, opened;
};

// A music library file holding one song.
constexpr const char* kLibraryXML = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Library Persistent ID</key><string>0123ABCD4567EF89</string>
<key>Tracks</key><dict>
<key>1</key><dict><key>Track ID</key><integer>1</integer>
<key>Artist</key><string>Simon &amp; Garfunkel</string>
<key>Album</key><string>Bridge over Troubled Water</string>
<key>Name</key><string>The Boxer</string></dict>
</dict></dict></plist>
)";

// Builds the controller over a filled library, a music-library adapter and recording file actions.
// The controller gets plain pointers to these, so it is declared last: members are destroyed in
// reverse order, and it goes first while the things it points to still exist.
class WNSongContextMenuControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        library_.fill();
        // The preferences live in a file of the test's own temporary directory, so the library
        // path set by useMusicLibrary() does not reach the standard preferences.
        prefs_ = std::make_unique<platform::Preferences>(dir_.filePath("prefs.json").toStdString());
        musicLibrary_ = std::make_unique<WNITunesLibraryAdapter>(*prefs_);
        WNSongContextMenuController::Sources sources;
        // The lambda reads shown_ when it is called, not when the controller is built. That lets a
        // test switch to no view, or to a real browser, after SetUp.
        sources.shownCollectionView = [this]() -> WNSongSelectionProtocol* { return shown_; };
        sources.dataRetriever = &library_.retriever;
        sources.localServiceID = [] { return std::string(wntest::kLocalID); };
        // This lookup goes to the library's local songs, apart from the merged database in which a
        // peer's documents also appear. Whether a song gets its action items hangs on the answer.
        sources.localSongForID = [this](const std::string& id) {
            return library_.localSongForID(id);
        };
        sources.musicLibrary = musicLibrary_.get();
        sources.fileActions = &files_;
        controller_ = std::make_unique<WNSongContextMenuController>(std::move(sources));
    }
    // A read of the music library the menu started on the global queue uses
    // the adapter and its preferences: they must outlive it.
    void TearDown() override { platform::globalQueue().waitIdle(); }
    // Opens the menu for a selection; its item texts.
    QStringList open(std::shared_ptr<Song> selection) {
        // The selection is stored before the update because the update reads it. Calling
        // menuNeedsUpdate() directly rebuilds the items without showing a menu. For a song held
        // here the texts are, by index: 0 title, 1 library line, 2 reveal, 3 open.
        selection_.selection = std::move(selection);
        controller_->menuNeedsUpdate();
        QStringList texts;
        for (QAction* a : controller_->menu()->actions()) texts << a->text();
        return texts;
    }
    // Gives null when the menu has no action of that object name, so the tests first assert that
    // all four items are there and then dereference the result.
    QAction* item(const char* name) { return controller_->menu()->findChild<QAction*>(name); }
    // With parsed true the library is read at once on this thread. With false it is merely
    // announced in the preferences, which leaves the reading to the next opening of the menu.
    void useMusicLibrary(bool parsed) {
        QString path = dir_.filePath("Library.xml");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kLibraryXML);
        // Closed before its path is published, so the buffered text is in the file by the time the
        // adapter opens it.
        file.close();
        prefs_->set("iTunesRecentDatabasePaths", nlohmann::json::array({path.toStdString()}));
        if (parsed) musicLibrary_->updateLibraryInformation();
    }

    QTemporaryDir dir_;
    wntest::Library library_;
    FixedSelection selection_;
    WNSongSelectionProtocol* shown_ = &selection_;
    RecordingFileActions files_;
    std::unique_ptr<platform::Preferences> prefs_;
    std::unique_ptr<WNITunesLibraryAdapter> musicLibrary_;
    std::unique_ptr<WNSongContextMenuController> controller_;
};

TEST_F(WNSongContextMenuControllerTest, TheTitleLineNamesTheSelectionAsFarAsItGoes) {
    struct Case {
        std::shared_ptr<Song> selection;
        QString line;
    } cases[] = {
        {proxy("abba"), "abba"},
        {proxy("abba", "arrival"), "abba - arrival"},
        {proxy("abba", "arrival", "Dancing Queen"), "abba - arrival - Dancing Queen"},
        {proxy("Simon & Garfunkel", "<b>Live</b>"), "Simon & Garfunkel - <b>Live</b>"},
        {nullptr, ""},
    };
    // Each case runs on the same menu, so the text and count of one opening must not leak into the
    // next. The null case still has to yield one entry, an empty title line, which is why the list
    // is checked before texts[0] is read.
    for (const auto& c : cases) {
        QStringList texts = open(c.selection);
        ASSERT_FALSE(texts.isEmpty()) << c.line.toStdString();
        EXPECT_EQ(WNSongContextMenuController::titleLineForProxy(c.selection.get()), c.line);
        // "&" doubled, so the menu shows it instead of a mnemonic.
        EXPECT_EQ(texts[0], QString(c.line).replace("&", "&&"));
        EXPECT_FALSE(controller_->menu()->actions()[0]->isEnabled());
    }
    // open() still stores a selection, but with no shown view there is nobody to ask for it: the
    // result is a single empty title line instead of "abba".
    shown_ = nullptr;  // the start page
    EXPECT_EQ(open(proxy("abba")), QStringList{""});
}

TEST_F(WNSongContextMenuControllerTest, ASongHeldHereGetsItsItemsAndTheyActOnTheLocalCopy) {
    // Held here and by a peer: the items act on the copy here.
    QStringList texts = open(proxy("queen", "a night at the opera", "Bohemian Rhapsody"));
    // Fatal, because the checks below index the texts up to 3 and dereference the items.
    ASSERT_EQ(texts.size(), 4);
    // This test sets no music-library path, so the line stays at its waiting text and is disabled,
    // while the two file actions do not depend on it.
    EXPECT_EQ(texts[1], "Parsing iTunes Library…");
    EXPECT_EQ(texts[2], "Reveal Song in File Manager");
    EXPECT_EQ(texts[3], "Open Song in iTunes");
    EXPECT_FALSE(item("libraryInformationItem")->isEnabled());
    EXPECT_TRUE(item("revealInFinderItem")->isEnabled());
    EXPECT_TRUE(item("openInITunesItem")->isEnabled());
    ASSERT_TRUE(controller_->localSong());
    // Taken before the actions run, as the expected value for both of them.
    std::string path = *controller_->localSong()->path();
    EXPECT_EQ(controller_->localSong()->serviceID(), wntest::kLocalID);
    item("revealInFinderItem")->trigger();
    item("openInITunesItem")->trigger();
    // One entry in each list shows that each item ran its own action once and with the path of the
    // local copy.
    EXPECT_EQ(files_.revealed, std::vector<std::string>{path});
    EXPECT_EQ(files_.opened, std::vector<std::string>{path});

    // Reopening starts from the title line again.
    EXPECT_EQ(open(proxy("queen", "a night at the opera", "Bohemian Rhapsody")).size(), 4);
    // Only on a peer: the title line alone, and nothing to act on.
    EXPECT_EQ(open(proxy("queen", "news of the world", "We Will Rock You")).size(), 1);
    // The rebuild must clear the local song as well as the items, or the song of the previous
    // opening would remain as the target.
    EXPECT_EQ(controller_->localSong(), nullptr);
    // A selection that names no song: the title line alone.
    EXPECT_EQ(open(proxy("queen", "a night at the opera")).size(), 1);
}

TEST_F(WNSongContextMenuControllerTest, APeerDocumentClaimingThisInstanceGetsNoItems) {
    // Pushed by a peer under our service ID, with a path of its choosing;
    // our own database does not hold it.
    nlohmann::json forged = {{"_id", "forged"},       {"artist", "Forger"},
                             {"album", "Tricks"},     {"title", "Passwords"},
                             {"path", "/etc/shadow"}, {"serviceID", wntest::kLocalID}};
    // The document enters the merged database alone. The selection can therefore name it, but the
    // lookup by ID among the local songs finds nothing, and a matching serviceID does not make up
    // for that.
    library_.merge->updateDocument(forged);
    EXPECT_EQ(open(proxy("forger", "tricks", "Passwords")).size(), 1);
    EXPECT_EQ(controller_->localSong(), nullptr);

    // Our own song whose merged copy a peer rewrote with another path: the
    // actions use the path of our own database.
    auto id = library_.add("Mine", "Own", "Song", 1);
    // Starts from a copy of the real document and changes just the path, so ID and service ID
    // still match the local song and the two databases differ in nothing else.
    auto doc = *library_.merge->documentWithID(id);
    doc["path"] = "/etc/shadow";
    library_.merge->updateDocument(doc);
    ASSERT_EQ(open(proxy("mine", "own", "Song")).size(), 4);
    item("openInITunesItem")->trigger();
    // The local path is built from the song's ID. Finding it here, and nothing else, shows that
    // the merged document served to find the song but not to supply its path.
    EXPECT_EQ(files_.opened, std::vector<std::string>{"/music/" + id + ".mp3"});
}

TEST_F(WNSongContextMenuControllerTest, TheLibraryLineTellsWhetherTheMusicLibraryHoldsTheSong) {
    auto boxer = proxy("simon & garfunkel", "bridge over troubled water", "The Boxer");
    auto teacher = proxy("abba", "arrival", "When I Kissed the Teacher");
    EXPECT_EQ(open(boxer)[1], "Parsing iTunes Library…");  // no library found
    useMusicLibrary(true);
    // The proxy says "simon & garfunkel" and the file "Simon &amp; Garfunkel": the match has to
    // decode the XML entity and ignore case in artist and album. The same controller gives a new
    // answer because the line is worked out at each opening.
    EXPECT_EQ(open(boxer)[1], "This song is also in your iTunes Library");
    EXPECT_EQ(open(teacher)[1], "This song is not in your iTunes Library");
}

TEST_F(WNSongContextMenuControllerTest, AnUnreadLibraryIsReadInTheBackgroundForTheNextOpening) {
    useMusicLibrary(false);
    auto boxer = proxy("simon & garfunkel", "bridge over troubled water", "The Boxer");
    // This opening has a second effect besides its text: it starts the read that the next
    // statement waits for. Without it nothing here would parse the library.
    EXPECT_EQ(open(boxer)[1], "Parsing iTunes Library…");
    ASSERT_TRUE(UiHarness::runQtUntil([&] { return musicLibrary_->isLibraryParsed(); }));
    EXPECT_EQ(open(boxer)[1], "This song is also in your iTunes Library");
}

TEST_F(WNSongContextMenuControllerTest, ARightClickInTheBrowserSelectsTheCellOrOpensNothing) {
    wntest::FakeSpeaker speaker;
    WNBrowser browser;
    WNBrowserViewController browserController(browser, speaker);
    browserController.setDataRetriever(&library_.retriever);
    browser.setMenu(controller_->menu());
    // The height leaves empty space under the last artist, which the first click needs.
    browser.resize(900, 400);
    browser.show();
    shown_ = &browserController;
    // Delivers the event straight to the column's viewport, so the position is in viewport
    // coordinates, the same ones visualRect() uses. sendEvent() returns after handling, and the
    // checks can follow without waiting.
    auto rightClick = [&](WNBrowserColumn* column, QPoint at) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, column->viewport()->mapToGlobal(at));
        QApplication::sendEvent(column->viewport(), &event);
    };
    WNBrowserColumn* artists = browser.column(0);
    // Below the last artist: no menu.
    rightClick(artists, QPoint(10, artists->viewport()->height() - 3));
    EXPECT_FALSE(controller_->menu()->isVisible());
    // The click on empty space must leave the selection alone too, not just keep the menu shut.
    EXPECT_FALSE(browserController.selectedArtistName());

    // The row is searched by its displayed text, "Simon & Garfunkel", while the selected name
    // below is the lower-case form by which the browser identifies the artist.
    int row = -1;
    for (int r = 0; r < artists->model()->rowCount(); ++r)
        if (artists->model()->index(r, 0).data().toString() == "Simon & Garfunkel") row = r;
    rightClick(artists, artists->visualRect(artists->model()->index(row, 0)).center());
    EXPECT_EQ(browserController.selectedArtistName(), "simon & garfunkel");
    EXPECT_TRUE(controller_->menu()->isVisible());
    // Filled from the browser's new selection, so the cell was selected before the menu was
    // updated. The ampersand is doubled as in any title line.
    EXPECT_EQ(controller_->menu()->actions()[0]->text(), "simon && garfunkel");
    controller_->menu()->hide();
}

TEST(WNDesktopActions, ThePlayerCommandGetsThePathAsOneArgument) {
    QTemporaryDir dir;
    QString script = dir.filePath("player.sh");
    QString out = dir.filePath("argv.txt");
    {
        // The enclosing scope flushes and closes the script before it is run.
        std::ofstream s(script.toStdString());
        // The script prints its arguments one per line into a temporary file and then renames it.
        // The wait below looks for the final name, so it cannot catch a half-written file.
        s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\" && mv "
             "\"$0.tmp\" "
          << "'" << out.toStdString() << "'\n";
    }
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    auto& prefs = platform::Preferences::standard();
    // Set in the standard preferences because WNDesktopActions is given no others. The first
    // element is the program, the rest are arguments that come before the path.
    prefs.set("musicPlayerCommand", nlohmann::json::array({script.toStdString(), "--enqueue"}));
    // Quotes, an ampersand, a semicolon, spaces and a command substitution: a shell would split or
    // run parts of this. Passed as one argument it comes back as a single unchanged line after
    // "--enqueue".
    std::string path = "/music/It's \"Quoted\" & Ünïcode; $(touch x).mp3";
    WNDesktopActions actions;
    actions.openInMusicPlayer(path);
    ASSERT_TRUE(UiHarness::runQtUntil([&] { return QFile::exists(out); }));
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()),
              "--enqueue\n" + QString::fromStdString(path) + "\n");
    // The standard preferences are shared by the whole process, so the key is taken out again.
    // That also sets up the last check: with no command configured, the command for a path is
    // empty.
    prefs.remove("musicPlayerCommand");
    EXPECT_TRUE(WNDesktopActions::playerCommandForPath(path).isEmpty());
}

}  // namespace

namespace {

// org.freedesktop.FileManager1 on a private bus: records ShowItems.
class FakeFileManager final : public QDBusVirtualObject {
  public:
    explicit FakeFileManager(QDBusConnection bus) : bus_(std::move(bus)) {}
    QString introspect(const QString&) const override { return {}; }
    // Returning false leaves a message unhandled, so a call to another interface or method is not
    // recorded and is not answered as if it had worked.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        if (message.interface() != "org.freedesktop.FileManager1" ||
            message.member() != "ShowItems") {
            return false;
        }
        calls.push_back(message.arguments());
        // The empty reply completes the method call, so the caller is not left waiting for its
        // timeout.
        bus_.send(message.createReply());
        return true;
    }
    std::vector<QList<QVariant>> calls;

  private:
    QDBusConnection bus_;
};

TEST(WNDesktopActions, RevealAsksTheFileManagerToShowTheFileByItsURI) {
    QProcess daemon;
    // Without forking, the QProcess is the daemon itself and kill() below reaches it. The address
    // goes to standard output, from where readLine() takes it.
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!daemon.waitForStarted() || !daemon.waitForReadyRead(10000))
        GTEST_SKIP() << "no dbus-daemon to run a private bus";
    QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    {
        // Two named connections play the two sides. WNDesktopActions gets the name "reveal-client"
        // and so talks on this bus instead of the user's session bus.
        QDBusConnection service = QDBusConnection::connectToBus(address, "fake-file-manager");
        QDBusConnection client = QDBusConnection::connectToBus(address, "reveal-client");
        ASSERT_TRUE(service.isConnected() && client.isConnected());
        FakeFileManager fake(service);
        ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));
        ASSERT_TRUE(service.registerVirtualObject("/org/freedesktop/FileManager1", &fake));

        WNDesktopActions actions("reveal-client");
        actions.revealInFileManager("/music/Simon & Garfunkel/Ünï cödé #1.mp3");
        ASSERT_TRUE(UiHarness::runQtUntil([&] { return !fake.calls.empty(); }));
        // ShowItems carries the list of URIs and a startup ID, hence two arguments, with the URIs
        // first.
        ASSERT_EQ(fake.calls[0].size(), 2);
        QStringList uris = fake.calls[0][0].toStringList();
        ASSERT_EQ(uris.size(), 1);
        // The "#" must be percent-encoded: left bare it would begin a URL fragment, and
        // toLocalFile() would lose "#1.mp3".
        EXPECT_EQ(QUrl(uris[0]).toLocalFile(),
                  QString::fromUtf8("/music/Simon & Garfunkel/Ünï cödé #1.mp3"));
        EXPECT_TRUE(uris[0].startsWith("file:///music/Simon%20&%20Garfunkel/"));
        // The fake is a local of this scope, so it is taken off the bus before it is destroyed.
        service.unregisterObject("/org/freedesktop/FileManager1");
    }
    // Named connections stay in Qt's registry until dropped by name. This comes after the scope
    // that held the handles and before the daemon is stopped.
    QDBusConnection::disconnectFromBus("fake-file-manager");
    QDBusConnection::disconnectFromBus("reveal-client");
    daemon.kill();
    daemon.waitForFinished();
}

}  // namespace
