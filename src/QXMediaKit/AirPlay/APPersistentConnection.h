// One TCP connection to an AirPlay device carrying many HTTP exchanges.
//
// Requests go out in order; each reply from the device is paired, first in
// first out, with the completion given when its request was sent. The
// device's own requests are answered with a status the delegate picks and
// never consume a completion. After "POST /reverse" with the upgrade to
// "PTTH/1.0" has been accepted the connection is reversed: the device sends
// its events on it and this side answers as a server.
//
// Threads: main queue only (creation, every operation, every event, every
// delegate call and completion).
// Ownership: shared; the owner keeps it, the stream's events hold it only
// weakly, and it stays valid until its own event handling has returned
// even when the delegate drops it meanwhile. The delegate is not owned.
// Failures: a protocol error, a body or header over the caps, a connect
// failure, a reset, a broken pipe, a reply time-out or an exception while
// handling the device's bytes close the connection, tell the delegate once
// (`...Closed`) and fail every pending completion. An exception from a
// completion is logged and ends that completion only.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXMediaKit/AirPlay/APHTTPMessage.h"

namespace platform {
class SocketStream;
}

class APPersistentConnection;

// A device's reply, or none when the connection closed before it came.
struct APHTTPReply {
    bool received = false;
    int statusCode = 0;
    std::string body;
    bool isSuccess() const { return received && statusCode >= 200 && statusCode < 300; }
};

class APPersistentConnectionDelegate {
  public:
    virtual ~APPersistentConnectionDelegate() = default;
    // The device accepted the reversal (0.1 s after its reply).
    virtual void airPlayPersistentConnectionReversed(APPersistentConnection& connection) = 0;
    // A request from the device; the status answers it: 200 and 500 with
    // their own status lines, anything else with 404.
    virtual unsigned airPlayPersistentConnectionReceivedRequest(APPersistentConnection& connection,
                                                                const APHTTPMessage& record) = 0;
    // A response other than the acceptance of the reversal.
    virtual void airPlayPersistentConnectionReceivedResponse(APPersistentConnection& connection,
                                                             const APHTTPMessage& record) = 0;
    // The device closed the connection or it failed; the stream is closed
    // already. Called at most once.
    virtual void airPlayPersistentConnectionClosed(APPersistentConnection& connection) = 0;
};

class APPersistentConnection : public std::enable_shared_from_this<APPersistentConnection> {
  public:
    using CompletionBlock = std::function<void(const APHTTPReply&)>;

    // Stream sides and event codes of the stream-event handler.
    enum class StreamSide { input, output };
    enum StreamEvent : unsigned {
        kEventNone = 0,
        kEventOpenCompleted = 1,
        kEventHasBytesAvailable = 2,
        kEventHasSpaceAvailable = 4,
        kEventErrorOccurred = 8,
        kEventEndEncountered = 16,
    };

    static constexpr std::chrono::milliseconds kConnectTimeout{10000};
    static constexpr std::chrono::milliseconds kDefaultReplyTimeout{30000};
    static constexpr std::chrono::milliseconds kReversalDelay{100};
    static constexpr size_t kMaxOutgoingBytes = 1024 * 1024;

    // Connects to the first of `sockaddrs` that accepts (see SocketStream)
    // and starts reading (`openStreams`).
    static std::shared_ptr<APPersistentConnection> create(std::vector<std::string> sockaddrs,
                                                          std::string sessionID,
                                                          APPersistentConnectionDelegate* delegate);
    ~APPersistentConnection();
    APPersistentConnection(const APPersistentConnection&) = delete;
    APPersistentConnection& operator=(const APPersistentConnection&) = delete;

    // Queues the completion and sends the bytes. On a closed connection the
    // completion fails (asynchronously) and nothing is sent.
    void sendRawData(std::string bytes, CompletionBlock block = {});
    // A request with the fields given and, last, "Host" naming the address
    // the connection was made to (serialised once it is open).
    void sendHTTPMessage(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& fields,
                         const std::string& body, CompletionBlock block = {});
    // "POST /reverse" with the upgrade to "PTTH/1.0" and the session ID.
    void sendReversalRequest(CompletionBlock block = {});
    // The wire form of the reversal request (no session line without an ID).
    static std::string reversalRequestBytes(const std::string& sessionID);

    // Hands the outgoing buffer to the stream.
    void writeOutputBuffer();
    // The stream's events; `bytes` holds what arrived for
    // kEventHasBytesAvailable and the socket address connected to for
    // kEventOpenCompleted.
    void streamHandleEvent(StreamSide side, unsigned code, const std::string& bytes = {});

    void openStreams();
    // Closes the stream; no event, delegate call or completion of this
    // connection's replies follows, and pending completions fail.
    void closeStreams();

    // Dispatches one received message.
    void handleMessageDict(const APHTTPMessage& record);
    // Handles the bytes of exactly one complete message; bytes that do not
    // frame as one message are ignored.
    void parseAndHandleFullMessageData(const std::string& bytes);
    // Frames and handles every complete message at the front of `buffer`;
    // returns the bytes left over. Closes the connection on a framing error.
    std::string remainingBufferAfterParsingMessageFromBuffer(const std::string& buffer);

    bool isReversed() const { return isReversed_; }
    void setIsReversed(bool reversed) { isReversed_ = reversed; }
    bool isClosed() const { return closed_; }
    const std::string& sessionID() const { return sessionID_; }
    APPersistentConnectionDelegate* delegate() const { return delegate_; }
    void setDelegate(APPersistentConnectionDelegate* delegate) { delegate_ = delegate; }
    size_t pendingCompletionCount() const { return completionBlockQueue_.size(); }

    // Tests: how long the oldest reply may take before the connection
    // closes, for this connection or for every one made from now on.
    void setReplyTimeoutForTesting(std::chrono::milliseconds timeout) { replyTimeout_ = timeout; }
    static void setDefaultReplyTimeoutForTesting(std::chrono::milliseconds timeout);

  private:
    APPersistentConnection(std::vector<std::string> sockaddrs, std::string sessionID,
                           APPersistentConnectionDelegate* delegate);

    // A request waiting for the connection to open, which names its Host.
    struct UnsentRequest {
        std::string method, target;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string body;
    };
    void enqueue(CompletionBlock block, std::string bytes, std::optional<UnsentRequest> request);
    std::string serialize(UnsentRequest request) const;

    void parseAndHandleFullMessage(const APHTTPMessage& message);
    void closeAfterFailure();
    void failPendingCompletions();
    void armReplyTimeout();

    std::vector<std::string> sockaddrs_;
    std::shared_ptr<platform::SocketStream> stream_;
    std::string sessionID_;
    std::deque<CompletionBlock> completionBlockQueue_;
    std::string outgoingDataBuffer_;
    // What was sent before the connection opened, in order: bytes, or a
    // request to serialise then.
    std::vector<std::pair<std::string, std::optional<UnsentRequest>>> beforeOpen_;
    size_t beforeOpenBytes_ = 0;
    bool opened_ = false;
    std::string hostField_;
    std::string responseDataBuffer_;
    APPersistentConnectionDelegate* delegate_;
    bool isReversed_ = false;
    bool closed_ = false;
    bool closedReported_ = false;
    std::chrono::milliseconds replyTimeout_;
    // Changes whenever the oldest pending reply changes; a time-out armed
    // for an older one does nothing.
    uint64_t replyGeneration_ = 0;
};
