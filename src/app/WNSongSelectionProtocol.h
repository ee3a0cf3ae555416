// What the application asks of whichever collection view is shown (the
// column browser, the song list, the cover grid): its selection as a song
// proxy, the songs to play for it, and to select the music a proxy names.
// Implemented by the views' controllers; called on the main queue only.
#pragma once

#include <memory>
#include <vector>

#include "app/Song.h"

class WNSongSelectionProtocol {
  public:
    virtual ~WNSongSelectionProtocol() = default;

    // Selects the songs the proxy names (artist, album, title as far as the
    // proxy has them); a null proxy or one without artist: see each view.
    virtual void selectSongsForSongProxy(const std::shared_ptr<Song>& proxy) = 0;
    // The selection as a proxy; null when the view names no song.
    virtual std::shared_ptr<Song> songProxyForSelection() = 0;
    // The songs to play for the selection, in playing order.
    virtual std::vector<std::shared_ptr<Song>> songProxiesForSelectedPlayableSongs() = 0;
};
