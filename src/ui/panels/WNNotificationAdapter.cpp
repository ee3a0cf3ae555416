/*
 * Observes three core notifications and posts each as a desktop notification with localized text.
 * registerWithNotifier() is the entry point: it checks the service, stores the notifier and only
 * then starts observing. From there the notification center calls gotNotification(), which picks
 * the texts by name and reads them from the JSON payload through helpers that tolerate missing
 * members.
 */
#include "ui/panels/WNNotificationAdapter.h"

#include "app/WNNotifications.h"
#include "ui/WNTr.h"
#include "ui/panels/WNDesktopNotifier.h"

namespace {

// A payload that is not an object, a missing key and a member of another type all give a null
// string. The type check matters because get<std::string>() throws on any other type.
QString stringMember(const nlohmann::json& info, const char* key) {
    if (!info.is_object()) return QString();
    auto it = info.find(key);
    if (it == info.end() || !it->is_string()) return QString();
    return QString::fromStdString(it->get<std::string>());
}

// Only a JSON true counts; a number 1 or the string "true" gives false.
bool boolMember(const nlohmann::json& info, const char* key) {
    if (!info.is_object()) return false;
    auto it = info.find(key);
    return it != info.end() && it->is_boolean() && it->get<bool>();
}

QString mark(bool on) { return QString::fromUtf8(on ? "\xe2\x9c\x94" : "\xe2\x9c\x98"); }

}  // namespace

WNNotificationAdapter& WNNotificationAdapter::sharedWNNotificationAdapter() {
    static auto* adapter = new WNNotificationAdapter;
    return *adapter;
}

WNNotificationAdapter::~WNNotificationAdapter() {
    // The observers capture this object, so they must be gone before it is.
    for (auto token : observers_)
        platform::NotificationCenter::defaultCenter().removeObserver(token);
}

QStringList WNNotificationAdapter::registrationKinds() {
    return {WNTr("New Title"), WNTr("New Peer"), WNTr("Peer Vanished")};
}

bool WNNotificationAdapter::registerWithNotifier(std::shared_ptr<WNDesktopNotifier> notifier) {
    // A repeated call returns true and keeps the first notifier, whatever is passed. A null
    // notifier on a first call returns false.
    if (registered_ || !notifier) return registered_;
    // Nothing has been stored at this point, so a later call can still succeed.
    if (!notifier->isServiceRunning()) return false;
    notifier_ = std::move(notifier);
    registered_ = true;
    registerNotifications();
    return true;
}

// Run once by registerWithNotifier(), whose registered_ flag guards against repeats; the method
// has no guard of its own, and each run appends three more observers.
void WNNotificationAdapter::registerNotifications() {
    auto& center = platform::NotificationCenter::defaultCenter();
    for (const char* name :
         {kWNNewPeerFoundNotification, kWNPeerVanishedNotification, kWNNewTitleNotification}) {
        observers_.push_back(center.addObserver(
            name, nullptr, [this](const platform::Notification& n) { gotNotification(n); }));
    }
}

// For {"name": "Den", "library": true} the lines are "Den", "✔ Library" and "✘ Speaker", as the
// absent "speaker" counts as false.
QString WNNotificationAdapter::descriptionForPeerNotification(const nlohmann::json& userInfo) {
    QString text = stringMember(userInfo, "name");
    text += WNFormat("\n%@ %@", {mark(boolMember(userInfo, "library")), WNTr("Library")});
    text += WNFormat("\n%@ %@", {mark(boolMember(userInfo, "speaker")), WNTr("Speaker")});
    return text;
}

void WNNotificationAdapter::gotNotification(const platform::Notification& notification) {
    // Without a stored notifier there is nowhere to post, so a direct call before registration
    // does nothing.
    if (!notifier_) return;
    const auto& info = notification.userInfo;
    if (notification.name == kWNNewPeerFoundNotification) {
        notifier_->post(WNTr("New Peer Found"), descriptionForPeerNotification(info),
                        WNTr("New Peer"), "x-wavenest.new-peer");
    } else if (notification.name == kWNPeerVanishedNotification) {
        notifier_->post(WNTr("Peer Vanished"), stringMember(info, "name"), WNTr("Peer Vanished"),
                        "x-wavenest.peer-vanished");
    } else if (notification.name == kWNNewTitleNotification) {
        notifier_->post(stringMember(info, "title"), stringMember(info, "artistAndAlbum"),
                        WNTr("New Title"), "x-wavenest.new-title");
    }
}
