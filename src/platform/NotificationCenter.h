// Process-wide notifications by name. Observers run on the main queue:
// a post from the main thread delivers at once, a post from any other
// thread queues the delivery onto the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace platform {

struct Notification {
    std::string name;
    // The sender; empty when none was given. Observers that named a sender
    // only see notifications whose object is that pointer.
    std::shared_ptr<void> object;
    // A JSON object, or null when no user info was given.
    nlohmann::json userInfo;
};

class NotificationCenter {
  public:
    using Observer = std::function<void(const Notification&)>;
    using Token = uint64_t;

    static NotificationCenter& defaultCenter();

    // `sender` nullptr observes every sender. Returns a token for removal.
    Token addObserver(const std::string& name, const void* sender, Observer observer);
    void removeObserver(Token token);

    // Delivers on the main queue; see the file comment.
    void post(const std::string& name, std::shared_ptr<void> object = nullptr,
              nlohmann::json userInfo = nullptr);
    void post(Notification notification);

    // Delivers on the calling thread (callers already on the main queue).
    void postNow(const Notification& notification);

  private:
    struct Entry {
        Token token;
        std::string name;
        const void* sender;
        std::shared_ptr<Observer> observer;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
    Token next_ = 1;
};

}  // namespace platform
