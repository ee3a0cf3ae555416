// The application delegate's answers to the audio player.
#include <arpa/inet.h>

#include "OrvelDB/QXKit/QXURL.h"
#include "app/WNAppDelegate.h"
#include "platform/NetService.h"

std::optional<std::string> WNAppDelegate::audioPlayerURLStringForControlServiceWithID(
    WNAbstractLocalPlayer&, const std::string& serviceID) {
    std::optional<std::string> url;
    if (bonjourBrowser_) url = bonjourBrowser_->URLStringForControlServiceWithID(serviceID);
    // The own songs are on this machine even when no mDNS daemon reports
    // the own service.
    if (!url && serviceID == localServiceID_ && controlServer_)
        url = QXURL::URLStringFromSockAddrData(
            platform::sockaddrIPv4(htonl(INADDR_LOOPBACK), controlServer_->port()), "http");
    return url;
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

void WNAppDelegate::playSongProxy(const std::shared_ptr<Song>& proxy) {
    if (!audioPlayer_) return;
    if (auto song = audioPlayerConcreteSongForSongProxy(*audioPlayer_, proxy))
        audioPlayer_->cacheAndPlaySong(song);
}
