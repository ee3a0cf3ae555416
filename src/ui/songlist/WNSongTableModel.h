// The song list's rows: songs made from stored documents, shown with their
// stored letter case in the columns Title, Artist, Album, Track, Year and
// Genre. Missing names are shown as the "Unknown ..." fallbacks. Sorting is
// the proxy model's (by the sort role: numbers for Track and Year, lower
// case for the texts). The Title cell carries the now-playing image.
// GUI thread only.
#pragma once

#include <QAbstractTableModel>
#include <functional>
#include <memory>
#include <vector>

#include "app/Song.h"

class WNSongTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column { kTitle = 0, kArtist, kAlbum, kTrack, kYear, kGenre, kColumnCount };
    // The role that sorts a column.
    static constexpr int kSortRole = Qt::UserRole + 1;

    explicit WNSongTableModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    void setSongs(std::vector<std::shared_ptr<Song>> songs);
    const std::vector<std::shared_ptr<Song>>& songs() const { return songs_; }

    // Whether the selected speaker plays a song (decides the Title image).
    void setNowPlayingTest(std::function<bool(const Song&)> test) { nowPlaying_ = std::move(test); }
    bool isNowPlaying(const Song& song) const { return nowPlaying_ && nowPlaying_(song); }

    // A song's artist, album and title as shown (fallbacks for missing ones).
    static QString shownArtist(const Song& song);
    static QString shownAlbum(const Song& song);
    static QString shownTitle(const Song& song);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  private:
    std::vector<std::shared_ptr<Song>> songs_;
    std::function<bool(const Song&)> nowPlaying_;
};
