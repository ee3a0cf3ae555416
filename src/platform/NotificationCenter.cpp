/*
 * Keeps a list of observers and hands a posted notification to the entries whose name and sender
 * match. Both post overloads end in postNow, called directly on the main queue or from a task
 * queued onto it. The mutex guards the list and the token counter but is released before an
 * observer runs, so observers can call back into this class without deadlock.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>

#include "platform/Queue.h"

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* c = new NotificationCenter();  // never freed
    return *c;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name,
                                                          const void* sender, Observer observer) {
    std::lock_guard lock(mutex_);
    Token t = next_++;
    entries_.push_back({t, name, sender, std::make_shared<Observer>(std::move(observer))});
    return t;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [token](const Entry& e) { return e.token == token; });
}

void NotificationCenter::post(const std::string& name, std::shared_ptr<void> object,
                              nlohmann::json userInfo) {
    post(Notification{name, std::move(object), std::move(userInfo)});
}

void NotificationCenter::post(Notification notification) {
    if (mainQueue().isCurrent()) {
        postNow(notification);
        return;
    }
    // The task owns n, which keeps the sender object alive until delivery, but holds a plain this,
    // so the center must outlive it.
    mainQueue().async([this, n = std::move(notification)] { postNow(n); });
}

void NotificationCenter::postNow(const Notification& n) {
    // Copy the matching observers first: an observer may add or remove
    // observers while it runs.
    std::vector<std::pair<Token, std::shared_ptr<Observer>>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_) {
            if (e.name == n.name && (!e.sender || e.sender == n.object.get())) {
                targets.emplace_back(e.token, e.observer);
            }
        }
    }
    for (auto& [token, observer] : targets) {
        bool stillThere;
        {
            // Looked up again before each call, so an observer removed by an earlier one in this
            // round is skipped.
            std::lock_guard lock(mutex_);
            stillThere = std::any_of(entries_.begin(), entries_.end(),
                                     [t = token](const Entry& e) { return e.token == t; });
        }
        if (stillThere) (*observer)(n);
    }
}

}  // namespace platform
