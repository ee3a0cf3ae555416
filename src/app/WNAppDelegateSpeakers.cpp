// The speaker list and the transport controls of the application delegate.
#include "app/WNAirPlaySpeaker.h"
#include "app/WNAppDelegate.h"
#include "app/WNNotifications.h"

void WNAppDelegate::setupSpeakers() {
    speakerList_.setLocalServiceID(localServiceID_);
    speakerList_.setDelegate(this);
    // Requests go to the peer's address on a subnet this machine shares.
    // The browser is made on the main queue before any service is reported
    // and lives until this object goes (after every request has ended).
    speakerList_.setBaseURLResolver(
        [this](const platform::NetServiceRef& service) -> std::optional<std::string> {
            if (!bonjourBrowser_) return std::nullopt;
            return bonjourBrowser_->URLStringForService(service);
        });
    // The user's own play command: whoever sent the playlist the own player
    // plays is no longer named.
    transport_->setPlaylistSentHandler([this] { setPlaylistOriginTitle(std::nullopt); });
    airPlayStateCollector_ =
        std::make_unique<WNAirPlayStateCollector>([this] { return speakerList_.foundSpeakers(); });
    auto& center = platform::NotificationCenter::defaultCenter();
    observers_.push_back(center.addObserver(
        kWNSpeakerStateUpdateNotification, nullptr,
        [this](const platform::Notification& n) { transport_->handleReceivedSpeakerState(n); }));
    observers_.push_back(
        center.addObserver(kWNSpaceBarHitNotification, nullptr,
                           [this](const platform::Notification&) { transport_->pause(); }));
}

void WNAppDelegate::speakerListOwnSpeakerAppeared(WNSpeakerList&) {
    ui_.showViewMode(platform::Preferences::standard().integerForKey("mainWindowViewMode"),
                     nullptr);
    ui_.stopStartPageSpinner();
    // A file handed over during launch waited for a speaker.
    openLocalSoundFile();
}

void WNAppDelegate::speakerListDidChange(WNSpeakerList& list) {
    ui_.speakerMenuDidChange(list.menuTitles(), list.selectedIndex(), list.isVolumeSliderEnabled());
}

void WNAppDelegate::speakerListDidMakeAirPlaySpeaker(WNSpeakerList&, const WNSpeakerRef& speaker) {
    auto* air = dynamic_cast<WNAirPlaySpeaker*>(speaker.get());
    if (!air) return;
    air->setPlayerDelegate(this);
    air->setAirPlaySessionID(localServiceID_);
}

void WNAppDelegate::airplayBonjourBrowserDidFindNewService(APBonjourBrowser*,
                                                           const platform::NetServiceRef& service) {
    speakerList_.foundControlService(service);
}

void WNAppDelegate::airplayBonjourBrowserDidRemoveService(APBonjourBrowser*,
                                                          const platform::NetServiceRef& service) {
    speakerList_.removedControlService(service);
}
