/*
 * Builds the browser and song list pages with their controllers, and serves as the display through
 * which the view-mode controller reads and changes the window. Button clicks and search input go
 * to that controller, which works back through the overrides here. A view-mode tag doubles as the
 * index of the mode's button, image name and page, so these orders have to stay equal. The cover
 * grid is optional until its owner adds it, and the code that reaches it allows for its absence.
 */
#include "ui/views/WNCollectionViews.h"

#include <QLineEdit>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <stdexcept>

#include "app/WNDataRetriever.h"
#include "ui/browser/WNBrowser.h"
#include "ui/browser/WNBrowserViewController.h"
#include "ui/controls/WNImageButton.h"
#include "ui/controls/WNShadowLabel.h"
#include "ui/cover/WNCoverImageViewController.h"
#include "ui/grid/KRImageView.h"
#include "ui/songlist/WNListViewController.h"
#include "ui/songlist/WNTableView.h"
#include "ui/window/WNWindow.h"

namespace {

// Indexed by view-mode tag and completed with a suffix: tag 1 gives "ColumnView.png" and
// "ColumnView-selected.png".
const char* const kModeImages[] = {"IconView", "ColumnView", "TableView"};

// Fills a page with one view, edge to edge.
void fillPage(QWidget* page, QWidget* view) {
    // Constructing the layout with the page installs it there, and addWidget makes the page the
    // view's parent. The page therefore owns and deletes the view, and the pointers kept elsewhere
    // do not own it.
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
}

}  // namespace

WNCollectionViews::WNCollectionViews(WNWindow& window, WNPlaylistTarget& playlistTarget,
                                     WNViewModeController::DatabaseSource mergeDatabase,
                                     WNSongContextMenuController::Sources menuSources,
                                     QObject* parent)
    : QObject(parent), window_(window), playlistTarget_(playlistTarget) {
    browser_ = new WNBrowser;
    fillPage(window_.page(WNWindow::kBrowserPage), browser_);
    browserController_ = std::make_unique<WNBrowserViewController>(*browser_, playlistTarget);

    table_ = new WNTableView;
    table_->setObjectName("searchResultTableView");
    fillPage(window_.page(WNWindow::kSongListPage), table_);
    listController_ = std::make_unique<WNListViewController>(*table_, playlistTarget);

    // Created after the browser and list controllers, because it receives this object as its
    // display and the overrides reach through to those two.
    viewModes_ = std::make_unique<WNViewModeController>(*this, std::move(mergeDatabase));
    // The selected view is looked up when the menu asks, not now, so the one shared menu follows
    // later changes of mode.
    menuSources.shownCollectionView = [this] {
        return viewModes_->selectedCollectionViewController();
    };
    contextMenu_ = std::make_unique<WNSongContextMenuController>(std::move(menuSources));
    browser_->setMenu(contextMenu_->menu());
    table_->setMenu(contextMenu_->menu());

    for (long tag = 0; tag < 3; ++tag) {
        WNImageButton* button = window_.viewModeButton(static_cast<int>(tag));
        // The current mode is shown by its image, not by a checked state.
        button->setAutoExclusive(false);
        // The order of these three calls matters. Qt refuses to uncheck the checked button of an
        // auto-exclusive group, and setChecked has no effect on a button that is not checkable, so
        // exclusivity goes first and checkability last.
        button->setChecked(false);
        button->setCheckable(false);
        connect(button, &QAbstractButton::clicked, this,
                [this, tag] { viewModes_->switchViewMode(tag); });
    }
    showPlainViewModeButtons();
    QLineEdit* search = window_.searchField();
    // textEdited reports the user's typing but not changes made by code, so clearSearchField does
    // not start a search of its own.
    connect(search, &QLineEdit::textEdited, this, [this] { viewModes_->searchFieldAction(); });
    connect(search, &QLineEdit::returnPressed, this, [this] { viewModes_->searchFieldAction(); });
}

WNCollectionViews::~WNCollectionViews() = default;

void WNCollectionViews::setDataRetriever(WNDataRetriever* retriever) {
    // Kept as well as passed on, since the grid may be added later; addCoverGrid then hands it
    // over. Either order of the two calls works.
    retriever_ = retriever;
    listController_->setDataRetriever(retriever);
    browserController_->setDataRetriever(retriever);
    if (gridController_) gridController_->setDataRetriever(retriever);
}

WNCoverImageViewController& WNCollectionViews::addCoverGrid(WNCoverSource& covers) {
    // Thrown before any widget is created, so a second call leaves the existing grid and its page
    // untouched.
    if (gridController_) throw std::logic_error("the cover grid exists");
    auto* area = new QScrollArea;
    area->setObjectName("coverGridScrollView");
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* grid = new KRImageView;
    grid->setObjectName("coverImageView");
    // The scroll area takes ownership of the grid here, and fillPage gives the area to its page;
    // the controller works on a grid it shares with them.
    area->setWidget(grid);
    fillPage(window_.page(WNWindow::kCoverGridPage), area);
    gridController_ = std::make_unique<WNCoverImageViewController>(grid, playlistTarget_, covers);
    grid->setMenu(contextMenu_->menu());
    QToolButton* back = window_.backButton();
    connect(back, &QToolButton::clicked, gridController_.get(),
            &WNCoverImageViewController::backButtonAction);
    connect(gridController_.get(), &WNCoverImageViewController::canGoBackChanged, back,
            &QToolButton::setEnabled);
    connect(gridController_.get(), &WNCoverImageViewController::viewedArtistInfoChanged,
            window_.viewedArtistLabel(), &WNShadowLabel::setText);
    // The signals connected above report later changes only, so the present state is copied once
    // by hand. Otherwise the back button and the label would keep their old contents until the
    // first change.
    back->setEnabled(gridController_->canGoBack());
    window_.viewedArtistLabel()->setText(gridController_->viewedArtistInfo());
    if (retriever_) gridController_->setDataRetriever(retriever_);
    return *gridController_;
}

// Callers must expect null, for an unknown tag and also for the cover grid's tag as long as no
// grid has been added.
WNSongSelectionProtocol* WNCollectionViews::collectionViewControllerForViewMode(long tag) {
    switch (tag) {
        case kWNCoverGridViewMode:
            return gridController_.get();
        case kWNBrowserViewMode:
            return browserController_.get();
        case kWNSongListViewMode:
            return listController_.get();
        default:
            return nullptr;
    }
}

long WNCollectionViews::visibleViewMode() const {
    int index = window_.tabView()->currentIndex();
    // Pages before kStartPage have the same numbers as their tags. The start page, any page after
    // it and the -1 of an empty stack all give -1, meaning that no collection view is visible.
    return index >= 0 && index < WNWindow::kStartPage ? index : -1;
}

void WNCollectionViews::showPlainViewModeButtons() {
    for (int tag = 0; tag < 3; ++tag) {
        QString plain = QString(kModeImages[tag]) + ".png";
        window_.viewModeButton(tag)->setImages(plain, QString(kModeImages[tag]) + "-selected.png");
    }
}

void WNCollectionViews::showViewModePage(long tag) {
    // A tag outside 0 to 2 changes neither image nor page, and must not reach the image array.
    if (tag < 0 || tag >= 3) return;
    QString current = QString(kModeImages[tag]) + "-selected.png";
    // Only this mode's button is touched, so the former mode keeps its selected image until
    // showPlainViewModeButtons resets all three. That call has to come first; made afterwards, it
    // would wipe out this mark as well.
    window_.viewModeButton(static_cast<int>(tag))->setImages(current, current);
    window_.tabView()->setCurrentIndex(static_cast<int>(tag));
}

std::string WNCollectionViews::searchFieldText() const {
    return window_.searchField()->text().toStdString();
}

void WNCollectionViews::clearSearchField() { window_.searchField()->clear(); }

void WNCollectionViews::setSongListSongs(const std::vector<std::shared_ptr<Song>>& songs) {
    listController_->setSongs(songs);
}

void WNCollectionViews::reloadCollectionView(long tag) {
    // The song list's tag does nothing here: its rows are replaced through setSongListSongs.
    if (tag == kWNBrowserViewMode) {
        browserController_->reloadBrowser();
    } else if (tag == kWNCoverGridViewMode && gridController_) {
        gridController_->reloadImageView();
    }
}

void WNCollectionViews::setShouldShowBackButton(bool show) { window_.setShowsBackButton(show); }
