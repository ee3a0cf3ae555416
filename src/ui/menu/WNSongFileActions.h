// What the song context menu does with the file of a song of this
// instance: show it in the file manager, open it in the music player.
// The path given is always one read from this instance's own database.
// GUI thread only.
#pragma once

#include <string>

class WNSongFileActions {
  public:
    virtual ~WNSongFileActions() = default;
    virtual void revealInFileManager(const std::string& path) = 0;
    virtual void openInMusicPlayer(const std::string& path) = 0;
};
