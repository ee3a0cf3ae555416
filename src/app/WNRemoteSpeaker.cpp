/*
 * Turns player commands into HTTP requests to a peer's control service and brings the peer's state
 * back as notifications. A poll runs on the global queue, passes its reply through the static
 * checks and posts the resulting record; pause, resume, previous, next and position commands start
 * such a poll once they complete. The claim taken before a poll and cleared after its request
 * keeps polls from overlapping. Refused replies and exceptions go through the same per-speaker
 * failure counter, which decides when an entry is written and is ended by the next valid record.
 */
#include "app/WNRemoteSpeaker.h"

#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXString.h"
#include "OrvelDB/QXKit/QXUnicode.h"
#include "app/WNNotifications.h"
#include "app/WNSpeakerState.h"
#include "platform/NotificationCenter.h"
#include "platform/Queue.h"
#include "platform/SystemLog.h"

namespace {

// How much of a refused reply the log shows.
constexpr size_t kLoggedReplyBytes = 1024;

std::string escaped(const std::string& value) {
    return QXString::stringByAddingURLPercentEscapesIncludingReservedCharacters(value);
}

}  // namespace

// The checks run from cheap to costly and each relies on those before it: a transport error makes
// the status meaningless, and the size limit is applied before the body is scanned or parsed. The
// first failing check sets the reason, so a 404 with an HTML body reads "status 404", not "not
// JSON".
std::optional<nlohmann::json> WNRemoteSpeaker::jsonObjectFromReply(
    const platform::HttpClientResponse& reply, std::string* reason) {
    auto refuse = [&](std::string why) -> std::optional<nlohmann::json> {
        if (reason) *reason = std::move(why);
        return std::nullopt;
    };
    if (!reply.error.empty()) return refuse(reply.error);
    if (reply.status != 200) return refuse("status " + std::to_string(reply.status));
    if (reply.body.size() > kMaxReplyBytes) return refuse("reply too large");
    if (!QXUnicode::isValidUTF8(reply.body)) return refuse("not UTF-8");
    // The last argument turns exceptions off, so malformed text gives a discarded value, which the
    // next check refuses.
    auto object = nlohmann::json::parse(reply.body, nullptr, false);
    if (object.is_discarded()) return refuse("not JSON");
    if (!object.is_object()) return refuse("not a JSON object");
    return object;
}

std::optional<nlohmann::json> WNRemoteSpeaker::stateRecordFromReply(
    const platform::HttpClientResponse& reply, std::string* reason) {
    auto object = jsonObjectFromReply(reply, reason);
    if (!object) return std::nullopt;
    // Whichever of the two steps refuses has filled in the reason, so the caller logs one text for
    // both.
    return WNSpeakerState::recordFromPeer(*object, reason);
}

namespace {

// "(<poll>)", or "(<poll>, <n> times since the last entry)".
std::string pollAndTimes(const std::string& poll, size_t times) {
    // With a count of 5 this gives "(state poll of X, 5 times since the last entry)"; with 1 the
    // count is left out.
    return times > 1 ? platform::format("(%s, %zu times since the last entry)", poll.c_str(), times)
                     : "(" + poll + ")";
}

}  // namespace

void WNRemoteSpeaker::logRefusedReply(const platform::HttpClientResponse& reply,
                                      const std::string& reason, const std::string& poll,
                                      size_t times) {
    std::string text = QXUnicode::isValidUTF8(reply.body)
                           ? reply.body.substr(0, kLoggedReplyBytes)
                           : "(" + std::to_string(reply.body.size()) + " bytes, not UTF-8)";
    platform::systemLogf("got exception: %s\n\nwhile parsing returned data:\n%s\n%s",
                         reason.c_str(), text.c_str(), pollAndTimes(poll, times).c_str());
}

void WNRemoteSpeaker::logPollFailure(platform::RepeatedFailureLog& failures,
                                     const std::string& poll, const std::string& why) {
    // A result of 0 means this failure is counted but gets no entry now. A larger one is the
    // number of failures the entry stands for, so 1 is logged without a count.
    const size_t times = failures.failed();
    if (times == 1) platform::systemLogf("%s failed: %s", poll.c_str(), why.c_str());
    if (times > 1)
        platform::systemLogf("%s failed: %s (%zu times since the last entry)", poll.c_str(),
                             why.c_str(), times);
}

void WNRemoteSpeaker::logPollSuccess(platform::RepeatedFailureLog& failures,
                                     const std::string& poll) {
    // Zero means no failure is left unreported, and then a success is silent, as it is on an
    // ordinary poll.
    if (size_t times = failures.succeeded())
        platform::systemLogf("%s works again after %zu failures since the last entry", poll.c_str(),
                             times);
}

void WNRemoteSpeaker::sendSimpleHTTPRequestWithMethod(const std::string& method,
                                                      Completion completion) {
    sendHTTPRequest(method, std::nullopt, std::nullopt, false, std::move(completion));
}

void WNRemoteSpeaker::updateSpeakerStateTimed(platform::Timer*) {
    // These tests come before the claim, because a return after claiming would leave the claim set
    // and stop every later poll.
    if (isInvalidated() || !netService()) return;
    // Taken here, not in the queued block, so that a second call made before the block runs
    // already finds the claim and returns.
    if (!claimStateRequest()) return;
    // The strong reference keeps the speaker alive until the block has ended, and the service is
    // copied so that the request uses the one tested above.
    auto self = std::static_pointer_cast<WNRemoteSpeaker>(shared_from_this());
    auto service = netService();
    platform::globalQueue().async([self, service] {
        try {
            auto reply =
                self->sendSynchronousHTTPRequestToControlService(service, "GET", "state", {});
            // Cleared whatever the outcome: a failed request must not stop
            // the polling.
            self->clearStateRequest();
            // Without a reply the poll counts neither as a failure nor as a success, so a running
            // series of failures goes on.
            if (!reply) return;
            const std::string poll = "state poll of " + self->title();
            std::string reason;
            auto record = stateRecordFromReply(*reply, &reason);
            if (!record) {
                // The refusal is counted each time, but the reply is written to the log only when
                // the counter asks for an entry.
                if (size_t times = self->statePollFailures().failed())
                    logRefusedReply(*reply, reason, poll, times);
                return;
            }
            logPollSuccess(self->statePollFailures(), poll);
            // Tested again because the speaker may have been invalidated while the request was
            // under way; its state must then no longer be posted.
            if (self->isInvalidated()) return;
            platform::NotificationCenter::defaultCenter().post(
                kWNSpeakerStateUpdateNotification, self,
                nlohmann::json{{kWNSpeakerStateKey, std::move(*record)}});
        } catch (const std::exception& e) {
            // The request may throw before the clear above is reached, and a claim left set would
            // end the polling.
            self->clearStateRequest();
            logPollFailure(self->statePollFailures(), "state poll of " + self->title(), e.what());
        }
    });
}

void WNRemoteSpeaker::sendCommandThenPoll(const std::string& method,
                                          const std::optional<std::string>& path,
                                          const std::optional<std::string>& body) {
    // Weak, so that a command still waiting for its reply does not keep a removed speaker alive.
    // The reply is not examined: the poll follows whatever it says, and is skipped if another
    // state request holds the claim.
    std::weak_ptr<WNAbstractRemoteSpeaker> weak = weak_from_this();
    sendHTTPRequest(method, path, body, false, [weak](const platform::HttpClientResponse&) {
        // Every poll starts on the main queue, as the timer's do.
        platform::mainQueue().async([weak] {
            if (auto self = weak.lock()) self->updateSpeakerStateTimed(nullptr);
        });
    });
}

void WNRemoteSpeaker::sendPutPlaylistRequestForSongs(const nlohmann::json& songs,
                                                     const std::string& origin) {
    // The "replace" handler puts U+FFFD in place of invalid UTF-8 in a song's text; the default
    // handler would throw and the playlist would not be sent.
    sendHTTPRequest("PUT", "playlist?origin=" + escaped(origin),
                    songs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), false,
                    nullptr);
}

void WNRemoteSpeaker::sendPauseRequest() { sendCommandThenPoll("PAUSE", {}, {}); }
void WNRemoteSpeaker::sendResumeRequest() { sendCommandThenPoll("RESUME", {}, {}); }
void WNRemoteSpeaker::sendPrevRequest() { sendCommandThenPoll("PREV", {}, {}); }
void WNRemoteSpeaker::sendNextRequest() { sendCommandThenPoll("NEXT", {}, {}); }

void WNRemoteSpeaker::sendVolumeRequest(float volume) {
    nlohmann::json body{{"volume", WNSpeakerState::number(volume)}};
    sendHTTPRequest("PUT", "state", body.dump(), false, nullptr);
}

void WNRemoteSpeaker::sendPositionRequest(float seconds) {
    nlohmann::json body{{"currentTime", WNSpeakerState::number(seconds)}};
    sendCommandThenPoll("PUT", "state", body.dump());
}

void WNRemoteSpeaker::sendShuffleMode(bool shuffle) {
    nlohmann::json body{{"shuffle", shuffle}};
    sendHTTPRequest("PUT", "state", body.dump(), false, nullptr);
}

void WNRemoteSpeaker::sendAirPlayMasterRequestForAirPlayServiceName(
    const std::string& airPlayServiceName, const std::string& ownServiceName,
    const std::string& origin) {
    // Each value is escaped separately and the separators are not, so a name's own reserved
    // characters cannot be taken for the start of another parameter.
    std::string path = "airplaymaster?origin=" + escaped(origin) +
                       "&airPlayServiceID=" + escaped(airPlayServiceName) +
                       "&serviceID=" + escaped(ownServiceName);
    // No body: the client states "Content-Length: 0" for an empty PUT.
    sendHTTPRequest("PUT", path, std::nullopt, false, nullptr);
}
