#include "QXMediaKit/AirPlay/APPlayer.h"

#include <charconv>
#include <cmath>

#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXURL.h"
#include "platform/Plist.h"
#include "platform/SystemLog.h"

namespace {

const char* const kUserAgent = "MediaControl/1.0";

// A body from the device as a property list.
std::optional<nlohmann::json> plistFromDevice(const std::string& body) {
    static const auto limits = APPlayer::devicePlistLimits();
    return platform::plistToJson(body, limits);
}

// The body of a 2xx reply as a property list; none for anything else.
std::optional<nlohmann::json> plistFromReply(const APHTTPReply& reply, const char* what) {
    if (!reply.isSuccess()) {
        QXLogWithLevel(2, "AirPlay %s: status %d, reply ignored", what, reply.statusCode);
        return std::nullopt;
    }
    return plistFromDevice(reply.body);
}

}  // namespace

platform::BinaryPlistLimits APPlayer::devicePlistLimits() {
    // Its expansion is bounded by the framer's body cap, which every reply
    // and event passed; its objects by what a report of a device holds (a
    // few dozen), with room to spare.
    auto limits = platform::BinaryPlistLimits::forInputCap(kAPHTTPMaxBodyBytes);
    limits.maxObjects = kMaxDevicePlistObjects;
    return limits;
}

std::shared_ptr<APPlayer> APPlayer::airPlayer() { return std::shared_ptr<APPlayer>(new APPlayer); }

APPlayer::~APPlayer() {
    for (auto* c : {&reverseConnection_, &forwardConnection_}) {
        if (*c) {
            (*c)->setDelegate(nullptr);
            (*c)->closeStreams();
        }
    }
}

void APPlayer::setNetService(platform::NetServiceRef service) {
    if (service == netService_) return;
    netService_ = std::move(service);
    hasPlayed_ = false;
    if (netService_) {
        serviceURL_.clear();
        ensureServiceURL();
    }
}

// The URL is made again whenever it is needed and missing: after a
// disconnect the device stays reachable without a new net service.
bool APPlayer::ensureServiceURL() {
    if (!serviceURL_.empty()) return true;
    if (!netService_) return false;
    auto addresses = netService_->addresses();
    if (addresses.empty()) return false;
    auto url = QXURL::URLStringFromSockAddrData(addresses.front(), "http");
    if (!url) return false;
    serviceURL_ = *url;
    return true;
}

std::shared_ptr<APPersistentConnection> APPlayer::newConnection() {
    if (!netService_) return nullptr;
    auto addresses = netService_->addresses();
    if (addresses.empty()) {
        platform::systemLogf("ERROR: could not get {input,output}Stream for netService: %s",
                             netService_->name().c_str());
        return nullptr;
    }
    return APPersistentConnection::create(std::move(addresses), sessionID_, this);
}

void APPlayer::connectWithCompletionBlock(APPersistentConnection::CompletionBlock block) {
    auto connection = newConnection();
    if (reverseConnection_) {
        reverseConnection_->setDelegate(nullptr);
        reverseConnection_->closeStreams();
    }
    reverseConnection_ = connection;
    if (connection) connection->sendReversalRequest(std::move(block));
}

void APPlayer::disconnect() {
    for (auto* c : {&reverseConnection_, &forwardConnection_}) {
        if (*c) {
            (*c)->setDelegate(nullptr);
            (*c)->closeStreams();
            c->reset();
        }
    }
    serviceURL_.clear();
    isReverseConnectionEstablished_ = false;
    playbackInfoPending_ = false;
}

bool APPlayer::openForwardConnection() {
    auto connection = newConnection();
    if (!connection) return false;
    if (forwardConnection_) {
        forwardConnection_->setDelegate(nullptr);
        forwardConnection_->closeStreams();
    }
    forwardConnection_ = std::move(connection);
    return true;
}

bool APPlayer::sendCommandWithPath(const std::string& path, const std::string& method,
                                   const std::optional<std::string>& body,
                                   APPersistentConnection::CompletionBlock okBlock) {
    if (!ensureServiceURL()) return false;
    // A command goes on the forward connection a play opened. One that the
    // device dropped since is opened again, so that a pause after an idle
    // close is not lost; a player that never played on this device sends it
    // nothing (another instance may be driving it).
    if (!forwardConnection_ && !(hasPlayed_ && openForwardConnection())) return false;
    std::string url = serviceURL_;
    if (url.empty() || url.back() != '/') url += "/";
    url += path;
    std::string target = url.substr(url.find('/', std::string("http://").size()));
    std::vector<std::pair<std::string, std::string>> fields{
        {"Content-Length", std::to_string(body ? body->size() : 0)}, {"User-Agent", kUserAgent}};
    if (!sessionID_.empty()) fields.emplace_back("X-Apple-Session-ID", sessionID_);
    forwardConnection_->sendHTTPMessage(method, target, fields, body.value_or(std::string()),
                                        std::move(okBlock));
    return true;
}

void APPlayer::sendPlayCommandWithAssetURL(const std::string& url) {
    std::string body = "Content-Location: " + url + "\r\nStart-Position: 0.0000\r\n";
    sendCommandWithPath("play", "POST", body, [](const APHTTPReply& reply) {
        if (reply.received && !reply.isSuccess())
            platform::systemLogf("AirPlay device refused play: status %d", reply.statusCode);
    });
}

void APPlayer::sendGetServerInfo() {
    auto weak = weakSelf();
    sendCommandWithPath("server-info", "GET", std::nullopt, [weak](const APHTTPReply& reply) {
        auto self = weak.lock();
        if (!self || !reply.received) return;
        auto info = plistFromReply(reply, "server-info");
        if (self->delegate_) self->delegate_->airPlayPlayerReceivedServerInfo(*self, info);
    });
}

void APPlayer::sendGetPlaybackInfo() {
    // One request at a time: a slow device polled every second would
    // otherwise pile up requests and completions without bound.
    if (playbackInfoPending_) return;
    uint64_t generation = ++playbackInfoGeneration_;
    auto weak = weakSelf();
    playbackInfoPending_ = sendCommandWithPath(
        "playback-info", "GET", std::nullopt, [weak, generation](const APHTTPReply& reply) {
            auto self = weak.lock();
            if (!self) return;
            if (generation == self->playbackInfoGeneration_) self->playbackInfoPending_ = false;
            if (!reply.received) return;
            auto info = plistFromReply(reply, "playback-info");
            if (info && !info->is_object()) info.reset();
            if (self->delegate_) self->delegate_->airPlayPlayerReceivedPlaybackInfo(*self, info);
        });
}

std::optional<std::string> APPlayer::scrubPathForPosition(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    if (seconds < 0) seconds = 0;
    char buffer[400];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 3);
    if (result.ec != std::errc()) return std::nullopt;
    std::string text(buffer, result.ptr);
    if (text.size() < 6) text.insert(0, 6 - text.size(), '0');
    return "scrub?position=" + text;
}

void APPlayer::seekToPosition(double seconds) {
    auto path = scrubPathForPosition(seconds);
    if (!path) {
        platform::systemLog("AirPlay seek to a position that is not a number: not sent");
        return;
    }
    auto weak = weakSelf();
    sendCommandWithPath(*path, "POST", std::nullopt, [weak](const APHTTPReply& reply) {
        auto self = weak.lock();
        if (self && reply.received) self->sendGetPlaybackInfo();
    });
}

void APPlayer::sendPauseRequest() {
    auto weak = weakSelf();
    sendCommandWithPath("rate?value=0.000", "POST", std::nullopt, [weak](const APHTTPReply& reply) {
        auto self = weak.lock();
        if (self && reply.received) self->sendGetPlaybackInfo();
    });
}

void APPlayer::sendResumeRequest() {
    auto weak = weakSelf();
    sendCommandWithPath("rate?value=1.000", "POST", std::nullopt, [weak](const APHTTPReply& reply) {
        auto self = weak.lock();
        if (self && reply.received) self->sendGetPlaybackInfo();
    });
}

void APPlayer::playURL(const std::string& url) {
    auto weak = weakSelf();
    auto playStep = [weak, url] {
        auto self = weak.lock();
        if (!self || !self->openForwardConnection()) return;
        self->hasPlayed_ = true;
        self->sendPlayCommandWithAssetURL(url);
    };
    if (isReverseConnectionEstablished_) {
        playStep();
    } else {
        connectWithCompletionBlock([playStep](const APHTTPReply& reply) {
            // No reply at all (refused, reset, timed out): the reversal failed
            // and the player disconnected; the next play tries again.
            if (reply.received) playStep();
        });
    }
    if (delegate_) {
        delegate_->airPlayPlayerReceivedPlaybackInfo(
            *this, nlohmann::json{{"readyToPlay", "0"}, {"duration", "0"}, {"position", "0"}});
    }
}

void APPlayer::airPlayPersistentConnectionReversed(APPersistentConnection&) {
    isReverseConnectionEstablished_ = true;
    sendGetServerInfo();
}

unsigned APPlayer::airPlayPersistentConnectionReceivedRequest(APPersistentConnection&,
                                                              const APHTTPMessage& record) {
    if (record.path() != "/event") return 500;
    std::optional<nlohmann::json> event;
    if (record.data) event = plistFromDevice(*record.data);
    auto session = record.headerValue("X-Apple-Session-ID");
    if (delegate_) delegate_->airPlayPlayerReceivedEvent(*this, event, session);
    return 200;
}

void APPlayer::airPlayPersistentConnectionReceivedResponse(APPersistentConnection&,
                                                           const APHTTPMessage&) {}

void APPlayer::airPlayPersistentConnectionClosed(APPersistentConnection& connection) {
    // A forward connection is made per play and on demand, so its end drops
    // only itself: tearing down the event channel with it would also cancel
    // a reversal under way for the next play, and that play would be lost.
    if (&connection == forwardConnection_.get()) {
        forwardConnection_->setDelegate(nullptr);
        forwardConnection_.reset();
        return;
    }
    disconnect();
}
