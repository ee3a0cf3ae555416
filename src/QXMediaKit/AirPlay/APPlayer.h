// Drives one AirPlay device: tells it to fetch and play an audio address,
// to seek, pause and resume, asks for its server and playback information
// and receives its events. Uses two persistent connections: a reverse one
// (reversed once; the device sends its events on it) and a forward one for
// commands (a new one for every play).
//
// Threads: main queue only (every operation, every completion and delegate
// call).
// Ownership: shared (`airPlayer()`); the net service is shared, the
// connections are owned, the delegate is not. Completions and delayed
// callbacks hold the player weakly and do nothing once it is gone.
// Failures: the end or failure of the reverse connection disconnects the
// player (the next play reverses again); that of the forward connection
// drops only it (the next command opens a new one). A player that has not
// played on its device since it was given the device sends it nothing. Only
// a 2xx reply's body is read as a property list; other replies give none,
// and so does a list beyond devicePlistLimits() (read in a few milliseconds
// at most).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "QXMediaKit/AirPlay/APPersistentConnection.h"
#include "platform/BinaryPlistCheck.h"
#include "platform/NetService.h"

class APPlayer;

class APPlayerDelegate {
  public:
    virtual ~APPlayerDelegate() = default;
    // The device sent an event (a property list, or none when unreadable)
    // with the session ID of its header (or none).
    virtual void airPlayPlayerReceivedEvent(APPlayer& player,
                                            const std::optional<nlohmann::json>& event,
                                            const std::optional<std::string>& sessionID) = 0;
    // The reply to "server-info", asked after every accepted reversal.
    virtual void airPlayPlayerReceivedServerInfo(APPlayer& player,
                                                 const std::optional<nlohmann::json>& info) = 0;
    // The reply to "playback-info" (a dictionary, or none), and the fixed
    // zero record right after a play command.
    virtual void airPlayPlayerReceivedPlaybackInfo(APPlayer& player,
                                                   const std::optional<nlohmann::json>& info) = 0;
};

class APPlayer : public APPersistentConnectionDelegate,
                 public std::enable_shared_from_this<APPlayer> {
  public:
    static std::shared_ptr<APPlayer> airPlayer();
    ~APPlayer() override;
    APPlayer(const APPlayer&) = delete;
    APPlayer& operator=(const APPlayer&) = delete;

    // The same service again does nothing; another one is stored and, when
    // not none, gives the service URL.
    void setNetService(platform::NetServiceRef service);
    const platform::NetServiceRef& netService() const { return netService_; }

    // A new reverse connection (the former one closed) that sends the
    // reversal request with the completion.
    void connectWithCompletionBlock(APPersistentConnection::CompletionBlock block);
    // Closes and drops both connections; clears the service URL and the
    // reversal flag.
    void disconnect();

    // Builds one request on the forward connection. Without one it is
    // opened again when a play of this player opened one before on this
    // net service; otherwise (never played here), and without a net service
    // or an address, nothing is sent: false, and the block never runs.
    bool sendCommandWithPath(const std::string& path, const std::string& method,
                             const std::optional<std::string>& body,
                             APPersistentConnection::CompletionBlock okBlock);
    void sendPlayCommandWithAssetURL(const std::string& url);
    void sendGetServerInfo();
    // At most one playback-info request is outstanding; another asked
    // meanwhile is skipped.
    void sendGetPlaybackInfo();
    // Non-finite positions send nothing; negative ones are sent as 0.
    void seekToPosition(double seconds);
    void sendPauseRequest();
    void sendResumeRequest();

    // Plays the address on the device (reversing first when needed).
    void playURL(const std::string& url);

    APPlayerDelegate* delegate() const { return delegate_; }
    void setDelegate(APPlayerDelegate* delegate) { delegate_ = delegate; }
    const std::string& sessionID() const { return sessionID_; }
    void setSessionID(std::string sessionID) { sessionID_ = std::move(sessionID); }
    const std::string& serviceURL() const { return serviceURL_; }
    bool isReverseConnectionEstablished() const { return isReverseConnectionEstablished_; }
    const std::shared_ptr<APPersistentConnection>& reverseConnection() const {
        return reverseConnection_;
    }
    const std::shared_ptr<APPersistentConnection>& forwardConnection() const {
        return forwardConnection_;
    }

    // Objects a device's reply or event may hold as a property list: it is
    // read on the main queue, and libplist takes microseconds an object.
    static constexpr uint64_t kMaxDevicePlistObjects = 1u << 14;
    // The limits a device's reply or event is read under (a list beyond
    // them is read as none).
    static platform::BinaryPlistLimits devicePlistLimits();

    // The scrub path for a position ("scrub?position=05.250"), or none for
    // a position that is not finite. Independent of the C locale.
    static std::optional<std::string> scrubPathForPosition(double seconds);

    // APPersistentConnectionDelegate
    void airPlayPersistentConnectionReversed(APPersistentConnection& connection) override;
    unsigned airPlayPersistentConnectionReceivedRequest(APPersistentConnection& connection,
                                                        const APHTTPMessage& record) override;
    void airPlayPersistentConnectionReceivedResponse(APPersistentConnection& connection,
                                                     const APHTTPMessage& record) override;
    void airPlayPersistentConnectionClosed(APPersistentConnection& connection) override;

  private:
    APPlayer() = default;
    std::shared_ptr<APPersistentConnection> newConnection();
    bool ensureServiceURL();
    bool openForwardConnection();
    std::weak_ptr<APPlayer> weakSelf() { return weak_from_this(); }

    platform::NetServiceRef netService_;
    std::shared_ptr<APPersistentConnection> reverseConnection_;
    std::shared_ptr<APPersistentConnection> forwardConnection_;
    bool isReverseConnectionEstablished_ = false;
    // A play opened a forward connection to the current net service.
    bool hasPlayed_ = false;
    std::string serviceURL_;
    std::string sessionID_;
    APPlayerDelegate* delegate_ = nullptr;
    bool playbackInfoPending_ = false;
    uint64_t playbackInfoGeneration_ = 0;  // of the outstanding playback-info request
};
