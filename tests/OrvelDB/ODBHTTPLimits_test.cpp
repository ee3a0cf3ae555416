// What a peer may store over the database service: caps on a document's
// size, its identifier and a bulk's count, refused whole with the error
// reply.
#include <gtest/gtest.h>

#include <string>

#include "ODBStores.h"
#include "OrvelDB/ODBLocalDatabase.h"
#include "support/TestSupport.h"

using nlohmann::json;

namespace {

// Builds the reply down to the last byte, headers included. The status is 200 for refusals too, so
// a client can tell them only by the body.
std::string reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string errorReply(const std::string& error, const std::string& reason) {
    // dump() writes the keys sorted and without blanks, "error" before "reason", and the reply
    // ends with a line feed; the comparison of whole replies depends on both.
    return reply(json{{"error", error}, {"reason", reason}}.dump() + "\n");
}

class ODBHTTPLimits : public testing::TestWithParam<ODBStore> {
  protected:
    ODBStoreFactory stores_{GetParam()};  // outlives the contexts below

    void SetUp() override {
        context_ = stores_.makeContext();
        ASSERT_TRUE(context_->insertDatabaseWithName("merge"));
        // Without this the writes below would be refused as read-only and would never reach the
        // caps under test.
        context_->setHTTPWritableDatabaseName("merge");
        merge_ = context_->localDatabaseWithName("merge");
        std::string error;
        // Port 0 lets the system choose a free port, which serverPort() reports afterwards.
        ASSERT_TRUE(context_->startServerAtPort(0, "", "", &error)) << error;
    }
    void TearDown() override { context_->stopServer(); }

    std::string exchange(const std::string& method, const std::string& target,
                         const std::string& body) {
        return wntest::httpExchange(context_->serverPort(),
                                    method + " " + target +
                                        " HTTP/1.1\r\nHost: test\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    std::unique_ptr<ODBLocalContext> context_;
    std::shared_ptr<ODBLocalDatabase> merge_;
};

// The default document has no "_id" and gets a new one when it is stored, so even a large bulk of
// equal elements makes that many separate documents.
std::string bulkOf(size_t count, const std::string& document = "{}") {
    std::string body = "{\"docs\":[";
    for (size_t i = 0; i < count; ++i) body += (i ? "," : "") + document;
    return body + "]}";
}

TEST_P(ODBHTTPLimits, WritesOverTheCapsAreRefusedWhole) {
    // The value alone fills 4 MiB, so the key and the punctuation around it take the document over
    // the cap.
    const std::string big = "{\"title\":\"" + std::string(4u << 20, 'x') + "\"}";
    const std::string longID = std::string(1025, 'i');
    const std::string emptyID = "A document's \"_id\" is empty.";
    const std::string tooLong = "A document's \"_id\" is longer than 1024 bytes.";
    const std::string tooLarge = "A document is larger than 4 MiB.";
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        std::string expected;
    } cases[] = {
        {"PUT", "/merge/a", big, errorReply("bad_request", tooLarge)},
        {"PUT", "/merge/", R"({"title":"no name"})", errorReply("bad_request", emptyID)},
        {"PUT", "/merge/a", R"({"_id":""})", errorReply("bad_request", emptyID)},
        {"PUT", "/merge/" + longID, "{}", errorReply("bad_request", tooLong)},
        {"POST", "/merge", bulkOf(1, big), errorReply("bad_request", tooLarge)},
        {"POST", "/merge", "{\"docs\":[{\"_id\":\"ok\"},{\"_id\":\"\"}]}",
         errorReply("bad_request", emptyID)},
        {"POST", "/merge", "{\"docs\":[{\"_id\":\"ok\"},{\"_id\":\"" + longID + "\"}]}",
         errorReply("bad_request", tooLong)},
        {"POST", "/merge", bulkOf(ODBLocalDatabase::kMaxPeerBulkDocuments + 1),
         errorReply("too_large", "The bulk update holds more than 200000 documents.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target.substr(0, 40));
        EXPECT_EQ(exchange(c.method, c.target, c.body), c.expected);
    }
    // Two of the bulks begin with a valid document. A sequence number still at 0 shows that the
    // whole bulk is checked before its first document is stored.
    EXPECT_EQ(merge_->currentChangeSequenceNumber(), 0u);
}

TEST_P(ODBHTTPLimits, WritesAtTheCapsAreStored) {
    const std::string id = std::string(1024, 'i');
    EXPECT_EQ(exchange("PUT", "/merge/" + id, "{}").find("error"), std::string::npos);
    EXPECT_TRUE(merge_->documentWithID(id));
    // A bulk larger than one share is stored whole.
    const size_t count = ODBLocalDatabase::kPeerBulkShare * 2 + 1;
    // Two full shares and one document over, so a short last share is covered too.
    EXPECT_EQ(exchange("POST", "/merge", bulkOf(count)), reply("{\"ok\":true}\n"));
    // The extra one is the document stored by the PUT above.
    EXPECT_EQ(merge_->documentCount(), count + 1);
}

// The size is that of the document's JSON text, counted without writing
// it: {"_id":"b","title":"<n x>"} is 22 + n bytes.
TEST_P(ODBHTTPLimits, TheDocumentSizeCapIsExact) {
    auto document = [](size_t bytes) {
        // 4 MiB is 4194304 bytes, so the title has 4194282 characters at the cap and one more just
        // above it. A size under 22 would wrap around, as the subtraction is unsigned.
        return R"({"_id":"b","title":")" + std::string(bytes - 22, 'x') + "\"}";
    };
    EXPECT_EQ(exchange("POST", "/merge", bulkOf(1, document((4u << 20) + 1))),
              errorReply("bad_request", "A document is larger than 4 MiB."));
    EXPECT_FALSE(merge_->documentWithID("b"));
    EXPECT_EQ(exchange("POST", "/merge", bulkOf(1, document(4u << 20))), reply("{\"ok\":true}\n"));
    EXPECT_TRUE(merge_->documentWithID("b"));
}

// Runs each TEST_P above once for each store.
INSTANTIATE_TEST_SUITE_P(Stores, ODBHTTPLimits, allStores(), storeName);

}  // namespace
