/*
 * Sends requests to a device over one socket and pairs replies with completions purely by order:
 * each request queues one completion, and each reply before the reversal takes the front one.
 * Requests pass through enqueue, which holds them until the socket opens, and then
 * writeOutputBuffer. Received bytes go from streamHandleEvent through the framer to
 * parseAndHandleFullMessage, which also answers requests made by the device. Stream errors, lost
 * framing, exceeded caps and reply timeouts end in closeAfterFailure, which completes whatever is
 * waiting with a default reply and reports the close once.
 */
#include "QXMediaKit/AirPlay/APPersistentConnection.h"

#include <atomic>

#include "OrvelDB/QXKit/QXURL.h"
#include "platform/Queue.h"
#include "platform/SocketStream.h"
#include "platform/SystemLog.h"

namespace {

// Returns the half word that the log formats complete: "%sput stream" becomes "input stream".
const char* sideName(APPersistentConnection::StreamSide side) {
    return side == APPersistentConnection::StreamSide::input ? "in" : "out";
}

// The zero Content-Length in these replies tells the device that nothing follows the header.
const char* const kReply200 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
const char* const kReply500 = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
const char* const kReply404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

std::atomic<int64_t> defaultReplyTimeoutMs{APPersistentConnection::kDefaultReplyTimeout.count()};

// Logs what a task handling the device's data threw; never throws itself
// (the line is lost when memory is still short).
void logFailure(const char* what, const std::exception& e) {
    try {
        platform::systemLogf("AirPlay connection: %s failed: %s", what, e.what());
    } catch (...) {
    }
}

// Runs the completion on the main queue. A completion reads the device's
// reply: what that throws is logged and ends this completion only, not
// the process.
void dispatchCompletion(APPersistentConnection::CompletionBlock block, APHTTPReply reply = {}) {
    // Posted rather than called, so a completion cannot re-enter the connection while its queues
    // are being changed. The default reply stands for a request that got no answer.
    platform::dispatchMain([block = std::move(block), reply = std::move(reply)] {
        try {
            block(reply);
        } catch (const std::exception& e) {
            logFailure("handling a reply", e);
        }
    });
}

}  // namespace

// Each constructor copies the value, so a change reaches only connections created afterwards.
void APPersistentConnection::setDefaultReplyTimeoutForTesting(std::chrono::milliseconds timeout) {
    defaultReplyTimeoutMs = timeout.count();
}

// Opening is a separate step after construction because openStreams calls weak_from_this, which
// yields an empty pointer until a shared_ptr owns the object.
std::shared_ptr<APPersistentConnection> APPersistentConnection::create(
    std::vector<std::string> sockaddrs, std::string sessionID,
    APPersistentConnectionDelegate* delegate) {
    std::shared_ptr<APPersistentConnection> connection(
        new APPersistentConnection(std::move(sockaddrs), std::move(sessionID), delegate));
    connection->openStreams();
    return connection;
}

APPersistentConnection::APPersistentConnection(std::vector<std::string> sockaddrs,
                                               std::string sessionID,
                                               APPersistentConnectionDelegate* delegate)
    : sockaddrs_(std::move(sockaddrs)),
      sessionID_(std::move(sessionID)),
      delegate_(delegate),
      replyTimeout_(defaultReplyTimeoutMs.load()) {}

// Completions still waiting are dispatched here too; they do not need the connection to run. The
// delegate is not told.
APPersistentConnection::~APPersistentConnection() { closeStreams(); }

void APPersistentConnection::openStreams() {
    if (stream_ || closed_) return;
    // The stream's callbacks hold only this weak pointer; a strong one would form a cycle, as the
    // connection owns the stream.
    std::weak_ptr<APPersistentConnection> weak = weak_from_this();
    // The top of every task that handles the device's bytes: what they make
    // throw (memory exhausted by a hostile message, a delegate's failure)
    // closes this connection, never the process. The framing state is lost
    // with the exception, so the connection cannot go on.
    auto handle = [weak](StreamSide side, unsigned code, const std::string& bytes = {}) {
        auto self = weak.lock();
        if (!self) return;
        try {
            self->streamHandleEvent(side, code, bytes);
        } catch (const std::exception& e) {
            logFailure("handling the device's data", e);
            self->closeAfterFailure();
        }
    };
    platform::SocketStreamEvents events;
    // The address actually reached travels in the bytes argument of the open event.
    events.opened = [handle](const std::string& sockaddr) {
        handle(StreamSide::output, kEventOpenCompleted, sockaddr);
    };
    events.bytesAvailable = [handle](const std::string& bytes) {
        handle(StreamSide::input, kEventHasBytesAvailable, bytes);
    };
    events.spaceAvailable = [handle] { handle(StreamSide::output, kEventHasSpaceAvailable); };
    events.errorOccurred = [handle](bool reading, const std::string& text) {
        platform::systemLogf("AirPlay connection: %s", text.c_str());
        handle(reading ? StreamSide::input : StreamSide::output, kEventErrorOccurred);
    };
    events.endEncountered = [handle] { handle(StreamSide::input, kEventEndEncountered); };
    stream_ = platform::SocketStream::connect(sockaddrs_, kConnectTimeout, std::move(events));
}

// Called directly, this is a silent close: completions are failed but the delegate hears nothing.
// closeAfterFailure adds the report.
void APPersistentConnection::closeStreams() {
    if (closed_) return;
    closed_ = true;
    if (stream_) stream_->close();
    outgoingDataBuffer_.clear();
    beforeOpen_.clear();
    responseDataBuffer_.clear();
    failPendingCompletions();
}

void APPersistentConnection::failPendingCompletions() {
    // The queue is emptied before anything is dispatched, so no completion can be taken twice.
    auto blocks = std::move(completionBlockQueue_);
    completionBlockQueue_.clear();
    // Makes a reply timer that is still running stale.
    ++replyGeneration_;
    for (auto& block : blocks) dispatchCompletion(std::move(block));
}

void APPersistentConnection::closeAfterFailure() {
    if (closedReported_) return;
    closedReported_ = true;
    // Read before closeStreams sets closed_; a connection that was already closed on purpose is
    // not reported as lost.
    bool wasClosedByOwner = closed_;
    closeStreams();
    if (!wasClosedByOwner && delegate_) delegate_->airPlayPersistentConnectionClosed(*this);
}

std::string APPersistentConnection::reversalRequestBytes(const std::string& sessionID) {
    std::string bytes = "POST /reverse HTTP/1.1\r\nUser-Agent: MediaControl/1.0\r\n";
    // Without a session ID the line is left out rather than sent empty.
    if (!sessionID.empty()) bytes += "X-Apple-Session-ID: " + sessionID + "\r\n";
    bytes += "Content-Length: 0\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n\r\n";
    return bytes;
}

// Goes out as raw bytes, so serialize adds no Host field to it.
void APPersistentConnection::sendReversalRequest(CompletionBlock block) {
    sendRawData(reversalRequestBytes(sessionID_), std::move(block));
}

void APPersistentConnection::sendHTTPMessage(
    const std::string& method, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& fields, const std::string& body,
    CompletionBlock block) {
    // Before the socket opens the Host is not known, so the request is kept in parts and
    // serialised in the open event.
    UnsentRequest request{method, target, fields, body};
    if (opened_) {
        enqueue(std::move(block), serialize(std::move(request)), std::nullopt);
    } else {
        enqueue(std::move(block), {}, std::move(request));
    }
}

// The Host is the address this connection reached, which need not be the
// first one the device's service resolved to.
std::string APPersistentConnection::serialize(UnsentRequest request) const {
    if (!hostField_.empty()) request.fields.emplace_back("Host", hostField_);
    return APHTTPSerializeRequest(request.method, request.target, request.fields, request.body);
}

void APPersistentConnection::sendRawData(std::string bytes, CompletionBlock block) {
    enqueue(std::move(block), std::move(bytes), std::nullopt);
}

// Adds the completion and the bytes in the same order, which is the whole basis for pairing
// replies. Callers must pass one complete request per call.
void APPersistentConnection::enqueue(CompletionBlock block, std::string bytes,
                                     std::optional<UnsentRequest> request) {
    // A request without a completion still needs a place in the queue; otherwise its reply would
    // go to the next request's completion.
    if (!block) block = [](const APHTTPReply&) {};
    if (closed_) {
        // Even after the close the caller gets its completion, with the default reply.
        dispatchCompletion(std::move(block));
        return;
    }
    completionBlockQueue_.push_back(std::move(block));
    // Only the first waiting request starts the timer; with others ahead it is already running for
    // the oldest. This happens before the open check, so time spent connecting counts as well.
    if (completionBlockQueue_.size() == 1) armReplyTimeout();
    if (!opened_) {
        beforeOpenBytes_ += bytes.size() + (request ? request->body.size() : 0);
        beforeOpen_.emplace_back(std::move(bytes), std::move(request));
        // The cap in writeOutputBuffer does not apply before the socket opens, so held requests
        // are limited here. Closing also fails the completion just queued.
        if (beforeOpenBytes_ > kMaxOutgoingBytes) {
            platform::systemLog("AirPlay connection: outgoing buffer over its cap; closing");
            closeAfterFailure();
        }
        return;
    }
    outgoingDataBuffer_ += bytes;
    writeOutputBuffer();
}

void APPersistentConnection::armReplyTimeout() {
    // Cancels by number: if a timer was armed as 5 and a reply raises the count to 6, the old task
    // finds 5 != 6 and returns. The increment precedes the early return so that an emptied queue
    // or a reversal also retires the old timer.
    uint64_t generation = ++replyGeneration_;
    // After the reversal replies no longer take completions, so waiting for one would close a
    // healthy connection.
    if (isReversed_ || completionBlockQueue_.empty()) return;
    std::weak_ptr<APPersistentConnection> weak = weak_from_this();
    platform::mainQueue().asyncAfter(replyTimeout_, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->closed_ || self->isReversed_ || generation != self->replyGeneration_)
            return;
        platform::systemLog("AirPlay connection: no reply in time; closing");
        self->closeAfterFailure();
    });
}

void APPersistentConnection::writeOutputBuffer() {
    if (closed_ || outgoingDataBuffer_.empty() || !stream_) return;
    // Counts what the stream has not yet sent together with the new bytes, so a device that stops
    // reading cannot make the backlog grow without limit.
    if (stream_->pendingWriteBytes() + outgoingDataBuffer_.size() > kMaxOutgoingBytes) {
        platform::systemLog("AirPlay connection: outgoing buffer over its cap; closing");
        closeAfterFailure();
        return;
    }
    stream_->write(std::move(outgoingDataBuffer_));
    // A moved-from string has an unspecified value; clearing it prevents bytes from being sent
    // twice.
    outgoingDataBuffer_.clear();
}

void APPersistentConnection::streamHandleEvent(StreamSide side, unsigned code,
                                               const std::string& bytes) {
    // A delegate called further down may release the last outside reference; this one keeps the
    // object alive until the event is finished.
    auto keepAlive = shared_from_this();
    switch (code) {
        case kEventNone:
            platform::systemLogf("'no event' event on %sput stream", sideName(side));
            break;
        case kEventOpenCompleted: {
            if (opened_ || closed_) break;
            opened_ = true;
            if (auto url = QXURL::URLStringFromSockAddrData(bytes, "http"))
                hostField_ = url->substr(std::string("http://").size());
            auto unsent = std::move(beforeOpen_);
            beforeOpen_.clear();
            beforeOpenBytes_ = 0;
            // Keeps the order of the enqueue calls, which completionBlockQueue_ already reflects.
            // An entry holds either raw bytes or a request still to be serialised.
            for (auto& [raw, request] : unsent)
                outgoingDataBuffer_ += request ? serialize(std::move(*request)) : raw;
            writeOutputBuffer();
            break;
        }
        case kEventHasBytesAvailable:
            if (closed_ || bytes.empty()) break;
            // A message may arrive in pieces, so new bytes join the unparsed rest of earlier
            // events.
            responseDataBuffer_ += bytes;
            responseDataBuffer_ = remainingBufferAfterParsingMessageFromBuffer(responseDataBuffer_);
            break;
        case kEventHasSpaceAvailable: {
            std::weak_ptr<APPersistentConnection> weak = weak_from_this();
            platform::dispatchMain([weak] {
                if (auto self = weak.lock()) self->writeOutputBuffer();
            });
            break;
        }
        case kEventErrorOccurred:
            // The stream is dead: a reset or a failed connect would otherwise
            // leave the connection looking open forever.
            platform::systemLogf("%sput stream has error", sideName(side));
            closeAfterFailure();
            break;
        case kEventEndEncountered:
            platform::systemLog("NSStreamEventEndEncountered");
            if (side == StreamSide::input) {
                responseDataBuffer_.clear();
                closeAfterFailure();
            }
            break;
        default:
            platform::systemLog("default of switch!");
            break;
    }
}

// Handles each complete message and returns the unfinished tail. With messages of 43 and 38 bytes
// followed by 10 more, offset goes to 43 and 81 and the last 10 bytes come back. The argument can
// be responseDataBuffer_ itself, which a close during handling empties; that is harmless because
// the frame owns its strings and the loop then ends.
std::string APPersistentConnection::remainingBufferAfterParsingMessageFromBuffer(
    const std::string& buffer) {
    size_t offset = 0;
    // closed_ is tested again for each message, since handling the previous one may have closed
    // the connection.
    while (offset < buffer.size() && !closed_) {
        APHTTPFrame frame = APHTTPFrameMessage(std::string_view(buffer).substr(offset));
        if (frame.status == APHTTPFrame::Status::needMore) return buffer.substr(offset);
        if (frame.status == APHTTPFrame::Status::error) {
            // Framing is lost: any later reply could be paired with the wrong
            // request, so the connection ends here.
            platform::systemLogf(
                "HTTP Request parsing error!!! (completion blocks might be out of synch now): %s",
                frame.error.c_str());
            closeAfterFailure();
            return {};
        }
        offset += frame.consumed;
        parseAndHandleFullMessage(frame.message);
    }
    return {};
}

// Accepts exactly one complete message; partial input or extra bytes after it are ignored without
// a log line.
void APPersistentConnection::parseAndHandleFullMessageData(const std::string& bytes) {
    APHTTPFrame frame = APHTTPFrameMessage(bytes);
    if (frame.status != APHTTPFrame::Status::message || frame.consumed != bytes.size()) return;
    parseAndHandleFullMessage(frame.message);
}

void APPersistentConnection::parseAndHandleFullMessage(const APHTTPMessage& message) {
    // Taken before handling, because the reply that grants the reversal sets isReversed_ itself
    // and must still complete its own request.
    bool wasReversed = isReversed_;
    handleMessageDict(message);
    // Only replies consume completions: a request from the device must not
    // shift the pairing of later replies.
    if (wasReversed || !message.isResponse || closed_) return;
    // A reply nobody waits for has already been shown to the delegate and is otherwise dropped.
    if (completionBlockQueue_.empty()) return;
    CompletionBlock block = std::move(completionBlockQueue_.front());
    completionBlockQueue_.pop_front();
    // Runs after the pop, so the next waiting request gets a full timeout of its own, and an empty
    // queue leaves no timer active.
    armReplyTimeout();
    APHTTPReply reply{true, message.statusCode, message.data.value_or(std::string())};
    dispatchCompletion(std::move(block), std::move(reply));
}

void APPersistentConnection::handleMessageDict(const APHTTPMessage& record) {
    if (record.isResponse) {
        // The value must match exactly, including case; a missing field compares unequal.
        if (record.headerValue("Upgrade") == std::optional<std::string>("PTTH/1.0")) {
            isReversed_ = true;
            std::weak_ptr<APPersistentConnection> weak = weak_from_this();
            platform::mainQueue().asyncAfter(kReversalDelay, [weak] {
                auto self = weak.lock();
                // The owner may have closed the connection or cleared the delegate during the
                // delay, so both are checked again.
                if (!self || self->closed_ || !self->delegate_) return;
                self->delegate_->airPlayPersistentConnectionReversed(*self);
            });
        } else if (delegate_) {
            // The reply that grants the reversal does not come through here; the delegate hears of
            // it by the delayed call above.
            delegate_->airPlayPersistentConnectionReceivedResponse(*this, record);
        }
        return;
    }
    // The delegate's return value is the HTTP status to answer with. Without a delegate, and for
    // values other than 200 and 500, the device gets a 404.
    unsigned status =
        delegate_ ? delegate_->airPlayPersistentConnectionReceivedRequest(*this, record) : 404;
    // The delegate may have closed the connection during the call; an answer would then only
    // refill a cleared buffer.
    if (closed_) return;
    // A reply to the device's request expects no reply back: no completion.
    outgoingDataBuffer_ += status == 200 ? kReply200 : status == 500 ? kReply500 : kReply404;
    writeOutputBuffer();
}
