// The cover grid: the merged library's artists as covers in an image grid
// view, and one artist's albums after a double click on it. A double click
// on an album plays it on the selected speaker; the back action returns to
// the artists with that artist selected and in view. Covers come from a
// cover source; when one arrives, only the visible cells that show it are
// drawn again. A rebuild after a library change keeps the level, the
// selection (by names) and the item in view.
//
// GUI thread only. The grid view must sit in a QScrollArea (it is set up
// here); the playlist target and the cover source are referenced, not
// owned, and must outlive the controller; so must the view, but for the
// controller's destruction, which tolerates a view already gone. Data-retriever failures are
// logged and show an empty grid; nothing is thrown from here but the
// wiring check of the constructor.
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/WNSongSelectionProtocol.h"
#include "platform/NotificationCenter.h"
#include "ui/cover/WNCoverImage.h"
#include "ui/grid/KRImageViewDelegate.h"

class QScrollArea;
class WNCoverImageListModel;
class WNCoverSource;
class WNDataRetriever;
class WNPlaylistTarget;

class WNCoverImageViewController : public QObject,
                                   public WNSongSelectionProtocol,
                                   public KRImageViewDelegate {
    Q_OBJECT
  public:
    // The size and look the grid asks covers in.
    static constexpr double kCoverSide = 128;
    static constexpr bool kCoverGloss = true;

    // std::logic_error "imageView" when `imageView` is null or not the
    // widget of a scroll area.
    WNCoverImageViewController(KRImageView* imageView, WNPlaylistTarget& playlistTarget,
                               WNCoverSource& covers, QObject* parent = nullptr);
    ~WNCoverImageViewController() override;

    // Until a retriever over a database is set the grid is empty.
    void setDataRetriever(WNDataRetriever* retriever);
    WNDataRetriever* dataRetriever() const { return retriever_; }

    KRImageView& imageView() const { return view_; }
    WNCoverImageListModel& model() const { return *model_; }

    // Builds the items of the current level again from the retriever.
    void reloadImageView();
    // Back from an artist's albums to the artists.
    void backButtonAction();
    // A cover was stored (lower-case names, "" for none).
    void imageReceived(const std::string& artist, const std::string& album);

    // The artist whose albums are shown; none at the artist level.
    const std::optional<WNCoverImage>& viewedArtist() const { return viewedArtist_; }
    bool canGoBack() const { return canGoBack_; }
    // The viewed artist's stored name, or "".
    QString viewedArtistInfo() const;

    // Scroll tracking: the item a rebuild keeps in view.
    std::optional<WNCoverImage> itemToTrackForScrolling();
    const std::optional<WNCoverImage>& trackedItemForScrolling() const { return tracked_; }
    void updateScrollPosition();

    // The selected items, in row order.
    QModelIndexList selectedObjects() const;
    // The songs of the first item (all the artist's for an artist item).
    std::vector<std::shared_ptr<Song>> playablesFromObjects(const QModelIndexList& items);

    // WNSongSelectionProtocol.
    void selectSongsForSongProxy(const std::shared_ptr<Song>& proxy) override;
    std::shared_ptr<Song> songProxyForSelection() override;
    std::vector<std::shared_ptr<Song>> songProxiesForSelectedPlayableSongs() override;

    // KRImageViewDelegate: double click and Return.
    bool imageViewDidDoubleClickObjects(KRImageView& view,
                                        const QModelIndexList& selected) override;

  signals:
    // The viewed artist changed (its stored name, or "").
    void viewedArtistInfoChanged(const QString& info);
    void canGoBackChanged(bool canGoBack);

  private:
    bool hasLibrary() const;
    std::vector<WNCoverImage> itemsOfCurrentLevel();
    void setViewedArtist(std::optional<WNCoverImage> artist);
    void setCanGoBack(bool canGoBack);
    void imageViewScrolled();
    QImage coverImage(const WNCoverImage& item);
    // Selects the item of that row alone (none: clears the selection).
    void selectRow(int row);

    KRImageView& view_;
    // Goes null when the view is destroyed first (it lives in the window).
    QPointer<KRImageView> viewAlive_;
    QScrollArea* scrollArea_ = nullptr;
    WNPlaylistTarget& playlistTarget_;
    WNCoverSource& covers_;
    WNCoverImageListModel* model_ = nullptr;
    WNDataRetriever* retriever_ = nullptr;
    std::optional<WNCoverImage> viewedArtist_;
    bool canGoBack_ = false;
    std::optional<WNCoverImage> tracked_;
    // Set while the items are replaced: the scrolling that the new size
    // causes is not the user's.
    bool rebuilding_ = false;
    platform::NotificationCenter::Token storedCoverObserver_ = 0;
};
