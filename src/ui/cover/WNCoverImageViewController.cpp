/*
 * Drives a two-level grid whose level is decided by viewedArtist_: none lists the artists, a value
 * lists that artist's albums. Each change of level sets it first and then calls reloadImageView,
 * which reads the library, replaces the model's items and restores selection and scroll position.
 * Drawing runs the other way: the view asks the model, which calls coverImage, which asks the
 * cover source, and a stored-cover notification redraws the matching cells so that they ask again.
 * Scrolling keeps tracked_ up to date between rebuilds, so the next one knows which item to bring
 * back into view.
 */
#include "ui/cover/WNCoverImageViewController.h"

#include <QScrollArea>
#include <QScrollBar>
#include <stdexcept>

#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXUnicode.h"
#include "app/WNDataRetriever.h"
#include "app/WNNotifications.h"
#include "app/WNPlaylistTarget.h"
#include "platform/SystemLog.h"
#include "ui/WNImages.h"
#include "ui/cover/WNCoverImageListModel.h"
#include "ui/cover/WNCoverSource.h"
#include "ui/grid/KRImageView.h"

namespace {

// The scroll area whose widget the view is (viewport -> area), or null.
QScrollArea* scrollAreaOf(KRImageView* view) {
    QWidget* viewport = view ? view->parentWidget() : nullptr;
    auto* area = viewport ? qobject_cast<QScrollArea*>(viewport->parentWidget()) : nullptr;
    return area && area->widget() == view ? area : nullptr;
}

// Runs in the initializer list before any member uses the view, so a null or unwrapped view throws
// here and scrollArea_ is never null afterwards.
KRImageView& requireView(KRImageView* view) {
    if (!scrollAreaOf(view)) throw std::logic_error("imageView");
    return *view;
}

// Two empty values count as the same and one empty value as a change, so sameItem is called only
// when both exist.
bool sameTracked(const std::optional<WNCoverImage>& a, const std::optional<WNCoverImage>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return a->sameItem(*b);
}

}  // namespace

WNCoverImageViewController::WNCoverImageViewController(KRImageView* imageView,
                                                       WNPlaylistTarget& playlistTarget,
                                                       WNCoverSource& covers, QObject* parent)
    : QObject(parent),
      view_(requireView(imageView)),
      viewAlive_(imageView),
      scrollArea_(scrollAreaOf(imageView)),
      playlistTarget_(playlistTarget),
      covers_(covers) {
    // The controller is the model's parent and frees it, so there is no delete in the destructor.
    model_ = new WNCoverImageListModel(
        [this](const WNCoverImage& item) { return coverImage(item); }, this);
    view_.setModel(model_);
    view_.setDelegate(this);
    scrollArea_->setFrameShape(QFrame::NoFrame);
    view_.setAllowsDragReception(false);
    view_.setAllowsDragging(false);
    view_.setAutoCalculateColumnCount(true);
    view_.setUseFixedImageSize(true);
    // This is separate from the size covers are asked in: coverImage requests kCoverSide, 128 x
    // 128.
    view_.setFixedImageSize(QSizeF(156, 156));
    view_.setBackgroundColor(QColor(40, 40, 40));
    view_.setNameColor(Qt::white);
    view_.setAllowsMultipleSelection(false);
    view_.setDisplayToolTips(false);
    view_.setUsePhotoFrame(false);
    // The area shows the view's background where the view does not reach.
    scrollArea_->setBackgroundRole(QPalette::Window);
    QPalette palette = scrollArea_->palette();
    palette.setColor(QPalette::Window, view_.backgroundColor());
    scrollArea_->setPalette(palette);
    view_.adjustFrameSize();

    // The scroll bar reports every change of value, whether from the user, a rebuild or
    // scrollObjectToVisible; imageViewScrolled ignores those that come while rebuilding_ is set.
    connect(scrollArea_->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { imageViewScrolled(); });
    storedCoverObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        kWNCoverImageCachedStoredImage, nullptr, [this](const platform::Notification& note) {
            const auto& info = note.userInfo;
            if (!info.is_object()) return;
            auto artist = info.find(kWNCoverImageArtistKey);
            auto album = info.find(kWNCoverImageAlbumKey);
            if (artist == info.end() || !artist->is_string()) return;
            // A missing album becomes "", the value imageReceived gives artist items, so such a
            // note redraws the artist's cell. A note without an artist names no cell and is
            // dropped above.
            std::string albumName =
                album != info.end() && album->is_string() ? album->get<std::string>() : "";
            imageReceived(artist->get<std::string>(), albumName);
        });
}

WNCoverImageViewController::~WNCoverImageViewController() {
    // The observer's lambda holds `this`, so it must be removed before the controller goes. The
    // view is reached through viewAlive_ because view_ would dangle if the view was destroyed
    // first.
    platform::NotificationCenter::defaultCenter().removeObserver(storedCoverObserver_);
    if (viewAlive_) viewAlive_->setDelegate(nullptr);
}

// The viewed artist is kept, so the new retriever is read at the same level. Null is allowed and
// empties the grid.
void WNCoverImageViewController::setDataRetriever(WNDataRetriever* retriever) {
    retriever_ = retriever;
    reloadImageView();
}

bool WNCoverImageViewController::hasLibrary() const {
    return retriever_ && retriever_->localMergeDatabase();
}

QImage WNCoverImageViewController::coverImage(const WNCoverImage& item) {
    QImage cover = covers_.artworkForArtist(item.artist(), item.album(),
                                            QSizeF(kCoverSide, kCoverSide), kCoverGloss);
    if (!cover.isNull()) return cover;
    return WNImages::named("DefaultCover300x300").toImage();
}

std::vector<WNCoverImage> WNCoverImageViewController::itemsOfCurrentLevel() {
    std::vector<WNCoverImage> items;
    if (!hasLibrary()) return items;
    try {
        if (viewedArtist_) {
            const std::string& artist = viewedArtist_->artistKey();
            for (auto& album : retriever_->albumNamesForArtistName(artist)) {
                // The stored name is looked up before the key is moved into the item, since the
                // move may leave `album` empty; the artist branch keeps the same order.
                auto stored = retriever_->realNameForAlbumName(album, artist);
                items.push_back(WNCoverImage::coverImageForArtist(
                    artist, viewedArtist_->artist(), std::move(album), std::move(stored)));
            }
        } else {
            for (auto& artist : retriever_->artistNames()) {
                auto stored = retriever_->realNameForArtistName(artist);
                items.push_back(WNCoverImage::coverImageForArtist(std::move(artist), stored));
            }
        }
    } catch (const std::exception& e) {
        platform::systemLogf("cover grid: cannot read the library: %s", e.what());
        // Items gathered before the failure are dropped too, so the grid shows nothing rather than
        // part of a level.
        items.clear();
    }
    return items;
}

// The order matters: the selected item is copied out before setItems, because the reset makes its
// index invalid and replaces the vector it lives in. Afterwards it is searched by name, and if it
// is no longer listed nothing is selected. setCanGoBack is called only from here, so the back
// state follows viewedArtist_ at the reload, not when the artist is set.
void WNCoverImageViewController::reloadImageView() {
    std::vector<WNCoverImage> items = itemsOfCurrentLevel();
    setCanGoBack(viewedArtist_.has_value());
    // The selection is kept by names across the rebuild.
    std::optional<WNCoverImage> selected;
    QModelIndexList selection = selectedObjects();
    if (!selection.isEmpty()) selected = model_->item(selection.first());
    // Without the flag, scrolling during the reset would make imageViewScrolled overwrite
    // tracked_, and updateScrollPosition would then return to the wrong item.
    rebuilding_ = true;
    model_->setItems(std::move(items));
    rebuilding_ = false;
    if (selected) {
        int row = model_->rowOf(*selected);
        if (row >= 0) selectRow(row);
    }
    // Skipped for an empty grid, because updateScrollPosition would find no row and forget
    // tracked_; a failed read thus does not lose the place by itself.
    if (model_->rowCount() > 0) updateScrollPosition();
}

void WNCoverImageViewController::selectRow(int row) {
    if (row < 0) {
        view_.selectionModel()->clearSelection();
        return;
    }
    view_.selectObjects({model_->index(row, 0)});
}

QModelIndexList WNCoverImageViewController::selectedObjects() const {
    return view_.selectedItems();
}

bool WNCoverImageViewController::imageViewDidDoubleClickObjects(KRImageView&,
                                                                const QModelIndexList& selected) {
    if (selected.isEmpty()) return true;
    // A copy, since the reload below replaces the items a reference would point into.
    WNCoverImage first = model_->item(selected.first());
    if (first.isAlbum()) {
        playlistTarget_.sendPutPlaylistRequestForSongProxies(playablesFromObjects(selected));
    } else {
        setViewedArtist(first);
        reloadImageView();
    }
    return true;
}

void WNCoverImageViewController::backButtonAction() {
    if (!viewedArtist_) return;
    // The key is copied before setViewedArtist clears the item it belongs to. Row 0 is the
    // fallback when that artist has left the library. The scroll to the selection comes last, so
    // it overrides the position reloadImageView chose from tracked_.
    std::string artist = viewedArtist_->artistKey();
    setViewedArtist(std::nullopt);
    reloadImageView();
    if (model_->rowCount() == 0) return;
    int row = 0;
    const auto& items = model_->items();
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].artistKey() == artist) {
            row = static_cast<int>(i);
            break;
        }
    }
    selectRow(row);
    view_.scrollToSelectedItem();
}

// Both names must match the item's keys exactly. With artist "a", album "" redraws the artist's
// own cell and album "b" only that album's cell. Cells out of sight need nothing: they ask for
// their cover when they are drawn.
void WNCoverImageViewController::imageReceived(const std::string& artist,
                                               const std::string& album) {
    for (const QModelIndex& index : view_.visibleObjects()) {
        const WNCoverImage& item = model_->item(index);
        if (item.artistKey() == artist && item.albumKey().value_or("") == album)
            view_.redrawRectForObject(index);
    }
}

QString WNCoverImageViewController::viewedArtistInfo() const {
    return viewedArtist_ ? QString::fromStdString(viewedArtist_->artist()) : QString();
}

// Signals on every call, even for the same artist, and before the items change: listeners still
// see the old level in the model until the caller reloads.
void WNCoverImageViewController::setViewedArtist(std::optional<WNCoverImage> artist) {
    viewedArtist_ = std::move(artist);
    emit viewedArtistInfoChanged(viewedArtistInfo());
}

void WNCoverImageViewController::setCanGoBack(bool canGoBack) {
    if (canGoBack == canGoBack_) return;
    canGoBack_ = canGoBack;
    emit canGoBackChanged(canGoBack_);
}

// Picks by priority: the first selected item if it is visible, then the item already tracked while
// it is still visible, then the first visible one. With rows 10 to 30 in view and row 12 tracked,
// scrolling to rows 11 to 31 keeps row 12; scrolling to rows 20 to 40 moves on to row 20, unless a
// selected row is in view.
std::optional<WNCoverImage> WNCoverImageViewController::itemToTrackForScrolling() {
    QModelIndexList visible = view_.visibleObjects();
    if (visible.isEmpty()) return std::nullopt;
    QModelIndexList selected = selectedObjects();
    if (!selected.isEmpty() && visible.contains(selected.first()))
        return model_->item(selected.first());
    if (tracked_) {
        for (const QModelIndex& index : visible) {
            if (model_->item(index).sameItem(*tracked_)) return tracked_;
        }
    }
    return model_->item(visible.first());
}

void WNCoverImageViewController::imageViewScrolled() {
    if (rebuilding_) return;
    std::optional<WNCoverImage> item = itemToTrackForScrolling();
    if (sameTracked(item, tracked_)) return;
    if (item) {
        QXLogWithLevel(2, "trackedItemForScrolling: %s (%s)", item->artist().c_str(),
                       item->description().c_str());
    }
    tracked_ = std::move(item);
}

// A tracked item that is no longer listed is forgotten and row 0 is shown instead, as max(-1, 0)
// is 0. If the scroll moves the bar, imageViewScrolled picks a new item to track, since
// rebuilding_ is already off.
void WNCoverImageViewController::updateScrollPosition() {
    int row = tracked_ ? model_->rowOf(*tracked_) : -1;
    if (row < 0) tracked_.reset();
    if (model_->rowCount() == 0) return;
    view_.scrollObjectToVisible(model_->index(std::max(row, 0), 0));
}

std::vector<std::shared_ptr<Song>> WNCoverImageViewController::playablesFromObjects(
    const QModelIndexList& items) {
    if (items.isEmpty() || !hasLibrary()) return {};
    const WNCoverImage& first = model_->item(items.first());
    try {
        return retriever_->songProxiesForArtistName(first.artistKey(), first.albumKey());
    } catch (const std::exception& e) {
        platform::systemLogf("cover grid: cannot read the songs of %s: %s",
                             first.description().c_str(), e.what());
        return {};
    }
}

// Shows the artist level and selects by artist alone; the proxy's album is not used. A null proxy
// only clears the selection and leaves the level as it is.
void WNCoverImageViewController::selectSongsForSongProxy(const std::shared_ptr<Song>& proxy) {
    if (!proxy) {
        selectRow(-1);
        return;
    }
    setViewedArtist(std::nullopt);
    reloadImageView();
    auto artist = proxy->artist();
    int row = -1;
    if (artist) {
        // Item keys are lower case, so the proxy's name is lowered before it is compared. No
        // artist, or one not listed, leaves row at -1, which also clears the selection the reload
        // restored.
        std::string key = QXUnicode::lowercase(*artist);
        const auto& items = model_->items();
        for (size_t i = 0; i < items.size() && row < 0; ++i) {
            if (items[i].artistKey() == key) row = static_cast<int>(i);
        }
    }
    selectRow(row);
    if (row >= 0) view_.scrollToSelectedItem();
}

std::shared_ptr<Song> WNCoverImageViewController::songProxyForSelection() {
    QModelIndexList selected = selectedObjects();
    if (selected.isEmpty()) return nullptr;
    const WNCoverImage& item = model_->item(selected.first());
    // The proxy gets the item's names rather than its lower-case keys.
    auto proxy = Song::song();
    proxy->setArtist(item.artist());
    proxy->setAlbum(item.album());
    return proxy;
}

std::vector<std::shared_ptr<Song>>
WNCoverImageViewController::songProxiesForSelectedPlayableSongs() {
    QModelIndexList selected = selectedObjects();
    // With nothing selected every item is passed, of which playablesFromObjects uses the first; an
    // empty grid gives no songs.
    return playablesFromObjects(selected.isEmpty() ? view_.allItems() : selected);
}
