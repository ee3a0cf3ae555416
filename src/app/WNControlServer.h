// The control service: an HTTP server, published over mDNS as
// "_wavenestctrl._tcp" under the instance's service ID, through which every
// instance (this one included) drives this instance's speaker, reads its
// state, fetches its song files and asks it for album art.
//
// Requests (the state reply is the delegate's state record as JSON):
// - PAUSE, RESUME, NEXT, PREV, any path: the command goes to the main queue,
//   then the state reply (it does not yet show the command's effect).
// - GET with "songID" anywhere in the query of a target ("/?songID=X.mp3"):
//   the song's file ("Content-Type: audio/mpeg"), else 404 with no body.
//   The file is opened once and served from that descriptor only when it
//   is the file indexed for the song (Song::fileIdentity).
//   "/state": the state reply. "/artwork?songID=X": the picture bytes (none:
//   empty). "/airstate": the AirPlay states as a JSON object (none: empty).
//   Anything else: the state reply.
// - PUT "/state" with a JSON object, "/playlist?origin=..." (or "/playlist")
//   with a JSON array of song proxies: checked here, then handed to the
//   main queue; "/airplaymaster?airPlayServiceID=..."; then the state reply.
//   Any other PUT: the state reply.
// - Other methods: 405. Bodies over kWNControlMaxBodyBytes: 413.
// - Playback commands (PAUSE, RESUME, NEXT, PREV, PUT "/state", PUT
//   "/playlist") from another machine get 403 with no body while the
//   preference "isAvailableAsSpeaker" is off.
// Replies carry no Content-Type but the song file's; JSON has no trailing
// newline.
//
// Threads: start, stop and the setters run on the main queue. Requests are
// handled one at a time on the server's own queue (the control queue), which
// never waits for the main queue: commands are queued to it asynchronously.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/Song.h"
#include "platform/HttpServer.h"
#include "platform/NetService.h"
#include "platform/NetworkInterfaces.h"
#include "platform/ServiceDiscovery.h"

class WNControlServer;

// TXT record keys of the control service.
extern const char* const kTXTRecordUserKey;  // "user"
extern const char* const kTXTRecordHostKey;  // "host"

// Caps of the control service.
inline constexpr size_t kWNControlMaxBodyBytes = 8u << 20;
inline constexpr size_t kWNMaxPlaylistElements = 50000;
inline constexpr uint64_t kWNMaxSongFileBytes = 512ull << 20;
// The longest library name that fits a TXT entry after "libraryName=".
inline constexpr size_t kWNMaxLibraryNameBytes = 243;
// Times in a put-state record beyond this many seconds are refused.
inline constexpr double kWNMaxPlaybackTimeSeconds = 1e7;

// What the application answers. All operations are required. The main-queue
// ones are queued in arrival order; the control-queue ones run synchronously
// on the server's queue and must not wait for the main queue. An exception
// thrown by any of them is logged and the request goes on as if it had
// answered nothing.
class WNControlServerDelegate {
  public:
    virtual ~WNControlServerDelegate() = default;

    // Main queue.
    virtual void controlServerConnectionReceivedPauseRequest() = 0;
    virtual void controlServerConnectionReceivedResumeRequest() = 0;
    virtual void controlServerConnectionReceivedNextRequest() = 0;
    virtual void controlServerConnectionReceivedPrevRequest() = 0;

    // Control queue: the song whose file may be served for this document
    // id, or none. Its file is served only when it has a file identity and
    // the path, opened, gives that very file.
    virtual std::shared_ptr<Song> controlServerConnectionReceivedRequestForSongWithID(
        const std::string& songID) = 0;
    // Control queue: the speaker-state record (a JSON object).
    virtual nlohmann::json controlServerConnectionReceivedStateRequest() = 0;
    // Control queue: AirPlay device title -> state record, or none.
    virtual std::optional<nlohmann::json> controlServerConnectionReceivedAirStateRequest() = 0;
    // Control queue: another instance took over this AirPlay device.
    virtual void controlServerConnectionReceivedAirPlayMasterRequestForAirPlayServiceName(
        const std::optional<std::string>& serviceName) = 0;
    // Control queue: the picture bytes for the song, or none.
    virtual std::optional<std::string> controlServerConnectionReceivedArtworkRequestForSongWithID(
        const std::optional<std::string>& songID) = 0;

    // Main queue: a checked record with at least one of "volume" (a number
    // in [0, 1]), "currentTime" (a number in [0, kWNMaxPlaybackTimeSeconds])
    // and "shuffle" (a boolean).
    virtual void controlServerConnectionReceivedPutStateRequest(const nlohmann::json& record) = 0;
    // Main queue: song proxies that each have an artist and an album (an
    // empty list when an empty array was sent); the sender's library name.
    virtual void controlServerConnectionReceivedPutPlaylistRequest(
        const std::vector<std::shared_ptr<Song>>& songs,
        const std::optional<std::string>& origin) = 0;
};

class WNControlServer {
  public:
    explicit WNControlServer(
        platform::ServiceDiscovery& discovery = platform::ServiceDiscovery::shared());
    ~WNControlServer();  // stops
    WNControlServer(const WNControlServer&) = delete;
    WNControlServer& operator=(const WNControlServer&) = delete;

    // Set before start.
    void setType(std::string type) { type_ = std::move(type); }
    void setName(std::string name) { name_ = std::move(name); }
    void setTXTRecord(platform::TXTRecord txt) { txt_ = std::move(txt); }
    // The port asked for first (0: any); when it is taken, any free port.
    void setPreferredPort(uint16_t port) { preferredPort_ = port; }
    // Not owned. Cleared only when stopped (or before start). The owner
    // clears it (or destroys the server) on the main queue before it goes:
    // commands queued to the main queue until then read it when they run,
    // and do nothing once it is cleared.
    WNControlServerDelegate* delegate() const { return delegate_->load(); }
    void setDelegate(WNControlServerDelegate* delegate) { delegate_->store(delegate); }
    // Who counts as this machine for the playback-command check (tests);
    // isOwnMachineAddress by default. Set before start.
    void setOwnAddressTest(std::function<bool(const std::string&)> test) {
        isOwnAddress_ = std::move(test);
    }

    // Listens and asks for the publication. False, logged, when no port
    // could be bound.
    bool start(std::string* error = nullptr);
    // Withdraws the publication, closes every connection and joins the
    // server's thread. Never from the server's own queue.
    void stop();
    bool isRunning() const;
    uint16_t port() const;

    // The reply to one request; control queue (public for the tests).
    platform::HttpResponse handleRequest(const platform::HttpRequest& request);

    // The TXT record for these preference values: "user", "host",
    // "libraryName" (cut by effectiveLibraryName) and "isAvailableAsSpeaker"
    // ("1" or "0").
    static platform::TXTRecord TXTRecordForLibrary(const std::string& libraryName,
                                                   bool isAvailableAsSpeaker);
    // The library name cut to kWNMaxLibraryNameBytes at a character boundary.
    static std::string effectiveLibraryName(const std::string& libraryName);

    // True for loopback addresses and for the addresses of this machine's
    // interfaces. A link-local IPv6 address counts only with a scope
    // ("fe80::1%eth0", or the interface's index) naming the interface that
    // holds it: another link may have a host with the same address. Any
    // thread.
    static bool isOwnMachineAddress(const std::string& address);
    // The same against a given interface list.
    static bool isOwnMachineAddress(const std::string& address,
                                    const std::vector<platform::InterfaceAddress>& interfaces);

    // The put-state record to queue for a parsed body: only the known keys
    // with usable values (see the delegate); none when none is usable.
    static std::optional<nlohmann::json> checkedPutStateRecord(const nlohmann::json& body);

  private:
    platform::HttpResponse stateReply();
    platform::HttpResponse songReply(const std::string& songID);
    void handlePutPlaylist(const std::string& query, const std::string& body);
    bool refusesCommand(const platform::HttpRequest& request) const;

    platform::ServiceDiscovery& discovery_;
    std::string type_;
    std::string name_;
    platform::TXTRecord txt_;
    uint16_t preferredPort_ = 0;
    // Shared with the commands queued to the main queue.
    using DelegateSlot = std::atomic<WNControlServerDelegate*>;
    std::shared_ptr<DelegateSlot> delegate_ = std::make_shared<DelegateSlot>(nullptr);
    // Runs a delegate operation on the main queue, if there is a delegate then.
    void onMainQueue(const char* what, std::function<void(WNControlServerDelegate&)> task);
    std::function<bool(const std::string&)> isOwnAddress_ =
        static_cast<bool (*)(const std::string&)>(isOwnMachineAddress);
    std::unique_ptr<platform::HttpServer> http_;
    std::unique_ptr<platform::ServicePublication> publication_;
};
