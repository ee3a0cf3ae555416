/*
 * Keeps one menu object and refills it from the current selection on every opening. Control runs
 * from the menu's aboutToShow signal to menuNeedsUpdate, which sets the title, looks for this
 * instance's own copy of the song and adds the remaining items only if it finds one. That copy
 * stays in localSong_, where the two click handlers read it, so the items and the song they act on
 * change together.
 */
#include "ui/menu/WNSongContextMenuController.h"

#include <QMenu>

#include "OrvelDB/QXKit/QXUnicode.h"
#include "app/WNDataRetriever.h"
#include "app/WNSongSelectionProtocol.h"
#include "iTunes/WNITunesLibraryAdapter.h"
#include "ui/WNTr.h"
#include "ui/menu/WNSongFileActions.h"

namespace {

// Menu texts read "&" as a mnemonic mark; names show it as it stands.
QString menuText(const QString& text) {
    // "Rock & Roll" becomes "Rock && Roll", which the menu draws with a single "&".
    QString out = text;
    return out.replace("&", "&&");
}

}  // namespace

// The menu has no parent widget, so the destructor must delete it. The disabled title action made
// here stays at index 0 for the life of the menu; rebuilding relies on finding it there.
WNSongContextMenuController::WNSongContextMenuController(Sources sources, QObject* parent)
    : QObject(parent), sources_(std::move(sources)), menu_(new QMenu) {
    menu_->setObjectName("songContextMenu");
    QAction* title = menu_->addAction(QString());
    title->setEnabled(false);
    connect(menu_, &QMenu::aboutToShow, this, &WNSongContextMenuController::menuNeedsUpdate);
}

WNSongContextMenuController::~WNSongContextMenuController() { delete menu_; }

// Missing parts are left out, but the separator belongs to the part after it: with no artist,
// album "Blue" and title "One", the line is " - Blue - One".
QString WNSongContextMenuController::titleLineForProxy(const Song* proxy) {
    if (!proxy) return {};
    QString line = QString::fromStdString(proxy->artist().value_or(""));
    if (auto album = proxy->album()) line += WNFormat(" - %@", {QString::fromStdString(*album)});
    if (auto title = proxy->title()) line += WNFormat(" - %@", {QString::fromStdString(*title)});
    return line;
}

void WNSongContextMenuController::menuNeedsUpdate() {
    auto actions = menu_->actions();
    // The list is a copy, so its indexes stay valid while the menu shrinks. Stopping at 1 spares
    // the title. Removing an action does not free it, hence the delete.
    for (qsizetype i = actions.size() - 1; i >= 1; --i) {
        menu_->removeAction(actions[i]);
        delete actions[i];
    }
    // Cleared before the early returns below, so a selection without a match cannot leave the
    // previous song behind for the handlers.
    localSong_.reset();
    auto* view = sources_.shownCollectionView ? sources_.shownCollectionView() : nullptr;
    auto proxy = view ? view->songProxyForSelection() : nullptr;
    menu_->actions().first()->setText(menuText(titleLineForProxy(proxy.get())));
    // The title line is already set by now, so an incomplete selection still shows what is known
    // of it.
    if (!proxy || !proxy->artist() || !proxy->album() || !proxy->title()) return;
    if (!sources_.dataRetriever || !sources_.localServiceID || !sources_.localSongForID) return;

    std::string lowerTitle = QXUnicode::lowercase(*proxy->title());
    std::string ours = sources_.localServiceID();
    for (const auto& copy : sources_.dataRetriever->retrieveSongsForProxy(*proxy)) {
        // Titles are compared without regard to case, so "ONE" matches "One". The first copy that
        // passes all the checks ends the search.
        if (QXUnicode::lowercase(copy->title().value_or("")) != lowerTitle) continue;
        if (copy->serviceID() != ours || !copy->songID()) continue;
        // Anyone can push a document under our service ID: only a song of
        // our own database, with its own path, counts.
        if (auto own = sources_.localSongForID(*copy->songID())) {
            localSong_ = own;
            break;
        }
    }
    if (localSong_) addMenuItems();
}

void WNSongContextMenuController::addMenuItems() {
    QString information = WNTr("Parsing iTunes Library…");
    if (auto* library = sources_.musicLibrary) {
        // An unfinished library gives the "Parsing" text for this opening; the result is looked up
        // again the next time the menu is rebuilt.
        if (library->isLibraryParsed()) {
            information = library->isSongInLibrary(localSong_->artist(), localSong_->album(),
                                                   localSong_->title())
                              ? WNTr("This song is also in your iTunes Library")
                              : WNTr("This song is not in your iTunes Library");
        } else {
            // Read in the background: the window never waits for the file.
            library->updateLibraryInformationIfNeeded();
        }
    }
    QAction* info = menu_->addAction(menuText(information));
    info->setObjectName("libraryInformationItem");
    info->setEnabled(false);
    QAction* reveal = menu_->addAction(WNTr("Reveal Song in File Manager"));
    reveal->setObjectName("revealInFinderItem");
    connect(reveal, &QAction::triggered, this, &WNSongContextMenuController::revealInFinder);
    QAction* open = menu_->addAction(WNTr("Open Song in iTunes"));
    open->setObjectName("openInITunesItem");
    connect(open, &QAction::triggered, this, &WNSongContextMenuController::openInITunes);
}

// The path is read at the click, not when the menu is built. Without a song, a path or a file
// handler, the click does nothing.
void WNSongContextMenuController::revealInFinder() {
    auto path = localSong_ ? localSong_->path() : std::nullopt;
    if (path && sources_.fileActions) sources_.fileActions->revealInFileManager(*path);
}

void WNSongContextMenuController::openInITunes() {
    auto path = localSong_ ? localSong_->path() : std::nullopt;
    if (path && sources_.fileActions) sources_.fileActions->openInMusicPlayer(*path);
}
