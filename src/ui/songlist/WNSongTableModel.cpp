/*
 * Holds the songs in the order given and answers the view's questions cell by cell: display text,
 * sort value and the title's icon. It does no sorting itself; a proxy on top compares the values
 * returned for kSortRole.
 */
#include "ui/songlist/WNSongTableModel.h"

#include "OrvelDB/QXKit/QXUnicode.h"
#include "app/WNLibraryViews.h"
#include "ui/WNImages.h"
#include "ui/WNTr.h"

namespace {

// The fallback stands in for a missing value only; a stored empty string is shown empty.
QString shown(const std::optional<std::string>& value, const char* fallback) {
    return value ? QString::fromStdString(*value) : WNTr(fallback);
}

}  // namespace

QString WNSongTableModel::shownArtist(const Song& song) {
    return shown(song.artist(), kWNUnknownArtistKey);
}
QString WNSongTableModel::shownAlbum(const Song& song) {
    return shown(song.album(), kWNUnknownAlbumKey);
}
QString WNSongTableModel::shownTitle(const Song& song) {
    return shown(song.title(), kWNUnknownTitleKey);
}

void WNSongTableModel::setSongs(std::vector<std::shared_ptr<Song>> songs) {
    // The reset makes views drop their indexes and selection, so a caller that wants to keep a
    // selection must remember it beforehand.
    beginResetModel();
    songs_ = std::move(songs);
    endResetModel();
}

int WNSongTableModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : static_cast<int>(songs_.size());
}

int WNSongTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant WNSongTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Song& song = *songs_[static_cast<size_t>(index.row())];
    if (role == Qt::DecorationRole && index.column() == kTitle) {
        return WNImages::named(isNowPlaying(song) ? "currentlyPlaying_19x19.png"
                                                  : "Clear_16x16.png");
    }
    if (role != Qt::DisplayRole && role != kSortRole) return {};
    // Zero is shown as a blank cell but still sorts as the number 0, ahead of track 1.
    auto number = [&](uint64_t n) -> QVariant {
        if (role == kSortRole) return QVariant::fromValue<qulonglong>(n);
        return n ? QString::number(n) : QString();
    };
    // Lower-casing the sort value places "abba" and "ABBA" together, while the cell keeps the
    // stored spelling.
    auto text = [&](const QString& t) -> QVariant {
        if (role == kSortRole) return QString::fromStdString(QXUnicode::lowercase(t.toStdString()));
        return t;
    };
    switch (index.column()) {
        case kTitle:
            return text(shownTitle(song));
        case kArtist:
            return text(shownArtist(song));
        case kAlbum:
            return text(shownAlbum(song));
        case kTrack:
            return number(song.index());
        case kYear:
            return number(song.year());
        case kGenre:
            // A missing genre gives an empty cell, with no "Unknown" text as for the names.
            return text(QString::fromStdString(song.genre().value_or("")));
        default:
            return {};
    }
}

QVariant WNSongTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case kTitle:
            return WNTr("Title");
        case kArtist:
            return WNTr("Artist");
        case kAlbum:
            return WNTr("Album");
        case kTrack:
            return WNTr("Track");
        case kYear:
            return WNTr("Year");
        case kGenre:
            return WNTr("Genre");
        default:
            return {};
    }
}
