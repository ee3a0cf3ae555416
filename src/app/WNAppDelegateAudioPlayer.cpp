// The application delegate's answers to the audio player.
#include "app/WNAppDelegate.h"

std::optional<std::string> WNAppDelegate::audioPlayerURLStringForControlServiceWithID(
    WNAbstractLocalPlayer&, const std::string& serviceID) {
    if (!bonjourBrowser_) return std::nullopt;
    return bonjourBrowser_->URLStringForControlServiceWithID(serviceID);
}

std::shared_ptr<Song> WNAppDelegate::audioPlayerConcreteSongForSongProxy(
    WNAbstractLocalPlayer&, const std::shared_ptr<Song>& proxy) {
    // The retriever refuses (throws for) a proxy without artist or album.
    if (!proxy || !proxy->artist() || !proxy->album() || !merge_) return nullptr;
    return dataRetriever_.concreteSongForSongProxy(*proxy, localServiceID_);
}

std::shared_ptr<Song> WNAppDelegate::randomSongProxyForAudioPlayer(WNAbstractLocalPlayer&) {
    return dataRetriever_.randomSongProxy();
}
