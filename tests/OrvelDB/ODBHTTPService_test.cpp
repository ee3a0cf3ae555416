// Wire tests of the database service: raw requests over a socket, reply
// bytes compared whole.
#include <gtest/gtest.h>

#include <string>

#include "ODBStores.h"
#include "OrvelDB/ODBInMemoryContext.h"
#include "OrvelDB/ODBLocalDatabase.h"
#include "support/TestSupport.h"

using nlohmann::json;

namespace {

// The whole reply the service gives for a JSON body.
std::string reply(const std::string& body) {
    // Refusals are sent with status 200 as well, so this one form serves for both results and
    // errors, and the tests tell them apart by the body.
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Content-Length is sent only with a body. The rows with an empty body therefore also show how the
// service takes a PUT or POST that gives no length at all.
std::string request(const std::string& method, const std::string& target,
                    const std::string& body = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: test\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// Serves a context with two databases over a real socket, of which "merge" takes writes from peers
// and "local" does not. The tests act as a peer through exchange() and look at the same databases
// directly through merge_ and local_, so a reply can be checked against what was really stored.
class ODBHTTPService : public testing::TestWithParam<ODBStore> {
  protected:
    ODBStoreFactory stores_{GetParam()};  // outlives the contexts below

    void SetUp() override {
        context_ = stores_.makeContext();
        ASSERT_TRUE(context_->insertDatabaseWithName("merge"));
        ASSERT_TRUE(context_->insertDatabaseWithName("local"));
        context_->setHTTPWritableDatabaseName("merge");
        merge_ = context_->localDatabaseWithName("merge");
        local_ = context_->localDatabaseWithName("local");
        std::string error;
        // Port 0 asks the system for a free port, so the tests do not depend on a fixed one. The
        // port really bound is read from the context afterwards.
        ASSERT_TRUE(context_->startServerAtPort(0, "", "", &error)) << error;
        port_ = context_->serverPort();
        ASSERT_NE(port_, 0);
    }
    // Runs before the fixture's members are destroyed, so serving ends while the context and its
    // databases still exist.
    void TearDown() override { context_->stopServer(); }

    std::string exchange(const std::string& method, const std::string& target,
                         const std::string& body = {}) {
        // A reply to HEAD gives a Content-Length but no body, so the reader has to be told not to
        // wait for those bytes.
        return wntest::httpExchange(port_, request(method, target, body), method == "HEAD");
    }
    std::string stored(const std::shared_ptr<ODBLocalDatabase>& db, const std::string& id) {
        auto document = db->documentWithID(id);
        // Gives the text a GET should answer with, apart from the line feed. An absent document
        // gives an empty string, so the comparison fails plainly and no empty optional is read.
        return document ? document->dump() : "";
    }

    std::unique_ptr<ODBLocalContext> context_;
    std::shared_ptr<ODBLocalDatabase> merge_;
    std::shared_ptr<ODBLocalDatabase> local_;
    uint16_t port_ = 0;
};

TEST_P(ODBHTTPService, ContextRoutes) {
    struct Case {
        const char* method;
        const char* target;
        const char* body;
    };
    // The answer to PUT and DELETE depends on whether the name exists. PUT reports file_exists for
    // "merge" but forbidden for "nosuch", and DELETE is forbidden for the existing databases while
    // "nosuch" gets the unknown command reply.
    const Case cases[] = {
        {"GET", "/", R"({"orveldb":"Welcome","version":"0.1"})"},
        {"GET", "/_all_dbs", R"(["local","merge"])"},
        {"GET", "//", R"({"error":"not_found","reason":"no_db_file"})"},
        {"GET", "/nosuch", R"({"error":"not_found","reason":"no_db_file"})"},
        // A query after the name is part of the name.
        {"GET", "/merge?x=1", R"({"error":"not_found","reason":"no_db_file"})"},
        {"DELETE", "/nosuch", R"({"error":"unkown_command"})"},
        {"POST", "/nosuch", R"({"error":"unkown_command"})"},
        {"PUT", "/merge",
         R"({"error":"file_exists","reason":"The database could not be created, the file already exists."})"},
        // Creating and dropping databases over the network is refused.
        {"PUT", "/nosuch",
         R"({"error":"forbidden","reason":"Databases cannot be created over HTTP."})"},
        {"PUT", "/nosuch/doc1",
         R"({"error":"forbidden","reason":"Databases cannot be created over HTTP."})"},
        {"DELETE", "/merge",
         R"({"error":"forbidden","reason":"Databases cannot be deleted over HTTP."})"},
        {"DELETE", "/local",
         R"({"error":"forbidden","reason":"Databases cannot be deleted over HTTP."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        EXPECT_EQ(exchange(c.method, c.target), reply(std::string(c.body) + "\n"));
    }
    // The replies alone would not prove that nothing happened. The list shows that no PUT made
    // "nosuch" and that both databases are still there after the DELETE requests.
    auto names = context_->databaseNames();
    EXPECT_EQ(names, (std::vector<std::string>{"local", "merge"}));
}

TEST_P(ODBHTTPService, HeadIsAnUnknownCommandWithoutBody) {
    // The context and the databases spell this error differently, so the text tells which of the
    // two answered. Clients may compare these bytes, and both spellings have to stay as they are.
    const std::string contextLevel = "{\"error\":\"unkown_command\"}\n";
    const std::string databaseLevel = "{\"error\":\"unknown_command\"}\n";
    EXPECT_EQ(exchange("HEAD", "/"), "HTTP/1.1 200 OK\r\nContent-Length: " +
                                         std::to_string(contextLevel.size()) + "\r\n\r\n");
    // The length is that of the body left out, 28 bytes here against 27 at the context level, so
    // even without a body the reply shows which level handled the request.
    EXPECT_EQ(exchange("HEAD", "/merge"), "HTTP/1.1 200 OK\r\nContent-Length: " +
                                              std::to_string(databaseLevel.size()) + "\r\n\r\n");
    // Methods the service does not know never reach it.
    EXPECT_TRUE(exchange("PATCH", "/merge").starts_with("HTTP/1.1 405 "));
}

TEST_P(ODBHTTPService, DatabaseInformationDocumentsAndUnknownCommands) {
    ASSERT_TRUE(merge_->updateDocument(json{{"_id", "doc1"}, {"title", "One"}}));
    // The ID differs from one database object to the next, so the expected text has to be built
    // from the running one.
    const std::string info = R"({"db_id":")" + merge_->databaseID() +
                             R"(","db_name":"merge","doc_count":1})"
                             "\n";
    EXPECT_EQ(exchange("GET", "/merge"), reply(info));
    // A slash with nothing after it still means the database, not a document with an empty name.
    EXPECT_EQ(exchange("GET", "/merge/"), reply(info));
    EXPECT_EQ(exchange("GET", "/merge/doc1"), reply(stored(merge_, "doc1") + "\n"));
    EXPECT_EQ(exchange("GET", "/merge/nosuch"), reply("{\"error\":\"not_found\"}\n"));
    // Without a slash after it, "_views" is a document identifier.
    EXPECT_EQ(exchange("GET", "/merge/_views"), reply("{\"error\":\"not_found\"}\n"));
    EXPECT_EQ(exchange("GET", "/merge/_views/nosuch"),
              reply("{\"error\":\"not_found\",\"reason\":\"no such view\"}\n"));
    // Each entry is split at its first space into method and target. They cover methods that are
    // not served for a single document and paths that go deeper than one; all get the database's
    // error, as the database itself exists.
    for (const char* unknown :
         {"POST /merge/doc1", "DELETE /merge/doc1", "GET /merge/doc1/more", "PUT /merge/a/b"}) {
        std::string text(unknown);
        auto space = text.find(' ');
        SCOPED_TRACE(text);
        EXPECT_EQ(exchange(text.substr(0, space), text.substr(space + 1)),
                  reply("{\"error\":\"unknown_command\"}\n"));
    }
    // A deleted document counts as absent.
    ASSERT_TRUE(merge_->deleteDocument(*merge_->documentWithID("doc1")));
    EXPECT_EQ(exchange("GET", "/merge/doc1"), reply("{\"error\":\"not_found\"}\n"));
}

TEST_P(ODBHTTPService, ViewQueries) {
    // Identifiers whose order is the same in both stores (the SQLite view
    // orders keys by bytes, the in-memory one ignoring case).
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(merge_->updateDocument(json{{"_id", id}}));
    // Builds a row as the unreduced view writes it. The revision is read from the store, so the
    // test does not repeat hashes that are checked elsewhere.
    auto row = [&](const std::string& id) {
        return R"({"key":")" + id + R"(","value":{"_rev":")" +
               merge_->documentWithID(id)->at("_rev").get<std::string>() + "\"}}";
    };
    const std::string all =
        "{\"rows\":[" + row("a") + "," + row("b") + "," + row("c") + "],\"total_rows:\":3}\n";
    EXPECT_EQ(exchange("GET", "/merge/_all_docs"), reply(all));
    EXPECT_EQ(exchange("GET", "/merge/_views/_all_docs"), reply(all));
    // Both ends of the range are included, so b to c gives two rows. The total counts the rows
    // returned and not the three in the view.
    EXPECT_EQ(exchange("GET", "/merge/_all_docs?startkey=b&endkey=c"),
              reply("{\"rows\":[" + row("b") + "," + row("c") + "],\"total_rows:\":2}\n"));
    // group=true in any case reduces; other values do not.
    const std::string reduced =
        R"({"rows":[{"key":"a","value":1},{"key":"b","value":1},{"key":"c","value":1}],"total_rows:":3})"
        "\n";
    // The reduced value is the number of rows under a key. Document identifiers are unique, so
    // each key here counts 1, and the row count stays at three.
    EXPECT_EQ(exchange("GET", "/merge/_all_docs?group=TRUE"), reply(reduced));
    EXPECT_EQ(exchange("GET", "/merge/_views/_all_docs?group=True"), reply(reduced));
    EXPECT_EQ(exchange("GET", "/merge/_all_docs?group=1"), reply(all));
    // A read-only database answers queries.
    EXPECT_EQ(exchange("GET", "/local/_all_docs"), reply("{\"rows\":[],\"total_rows:\":0}\n"));
}

TEST_P(ODBHTTPService, DocumentPut) {
    // The path names a document without "_id"; an "_id" in the body wins.
    auto first = exchange("PUT", "/merge/X", R"({"title":"x"})");
    // The reply is the stored document with its new "_rev", so a client can send its next update
    // without a GET in between.
    EXPECT_EQ(first, reply(stored(merge_, "X") + "\n"));
    EXPECT_EQ(merge_->documentWithID("X")->at("title"), "x");
    auto second = exchange("PUT", "/merge/X", R"({"_id":"Y","title":"y"})");
    EXPECT_EQ(second, reply(stored(merge_, "Y") + "\n"));
    // The body's "_id" sent the second write to Y, so X must still have its first title.
    EXPECT_EQ(merge_->documentWithID("X")->at("title"), "x");
    // A stale revision is refused.
    EXPECT_EQ(exchange("PUT", "/merge/X", R"({"title":"again"})"),
              reply("{\"error\":\"update error\"}\n"));
    const std::string rev = merge_->documentWithID("X")->at("_rev");
    // An update must carry the current revision. It takes X from generation 1 to generation 2,
    // which the check of the "2-" prefix confirms.
    auto updated = exchange("PUT", "/merge/X", R"({"_rev":")" + rev + R"(","title":"two"})");
    EXPECT_EQ(updated, reply(stored(merge_, "X") + "\n"));
    EXPECT_TRUE(merge_->documentWithID("X")->at("_rev").get<std::string>().starts_with("2-"));
}

TEST_P(ODBHTTPService, RefusedWritesChangeNothing) {
    const std::string badBody =
        R"({"error":"bad_request","reason":"The body is not a JSON object."})"
        "\n";
    const std::string noDocs =
        R"({"error":"bad_request","reason":"The body has no \"docs\" array."})"
        "\n";
    const std::string badElement =
        R"({"error":"bad_request","reason":"An element of \"docs\" is not a JSON object."})"
        "\n";
    // The rows that expect this send well-formed bodies, so the refusal can come only from the
    // database not being the writable one.
    const std::string readOnly =
        R"({"error":"forbidden","reason":"The database is read-only over HTTP."})"
        "\n";
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        std::string expected;
    };
    // The rows also fix which fault is reported when there are several. Broken JSON anywhere in
    // the body comes first, so the row with an empty "_id", a 3 and "tru" is answered as a bad
    // body. A 3 ahead of an empty "_id" is reported as a bad element. When "docs" occurs twice the
    // last one counts, as in a whole parse, so a 3 after a good array means there is no array.
    const Case cases[] = {
        {"POST", "/merge", "not json", badBody},
        {"POST", "/merge", "", badBody},
        {"POST", "/merge", R"([{"_id":"a"}])", badBody},
        {"POST", "/merge", R"({"docs":{"_id":"a"}})", noDocs},
        {"POST", "/merge", R"({"rows":[]})", noDocs},
        {"POST", "/merge", R"({"docs":[{"_id":"a"},3]})", badElement},
        // The elements are found by their brackets before they are parsed:
        // a body with any fault is refused as a whole parse refuses it.
        {"POST", "/merge", R"({"docs":[{"_id":"a"},{"_id":"b"]})", badBody},
        {"POST", "/merge", R"({"docs":[{"_id":"a"},]})", badBody},
        {"POST", "/merge", R"({"docs":[{"_id":"a"} {"_id":"b"}]})", badBody},
        {"POST", "/merge", R"({"docs":[{"_id":"a"}],})", badBody},
        {"POST", "/merge", R"({"docs":[{"_id":"a"}]} x)", badBody},
        {"POST", "/merge", R"({"docs":[{"_id":"a"}])", badBody},
        {"POST", "/merge", R"({"docs":[{"_id":"a\"}]})", badBody},
        {"POST", "/merge", R"({"docs":[{"_id":"a"},tru]})", badBody},
        {"POST", "/merge", R"({"docs":[{"_id":""},3,tru]})", badBody},
        {"POST", "/merge", R"({"docs":[{"_id":"a"},"{}"]})", badElement},
        {"POST", "/merge", R"({"docs":[{"_id":"a"},[{}],null]})", badElement},
        {"POST", "/merge", R"({"docs":[3,{"_id":""}]})", badElement},
        {"POST", "/merge", R"({"docs":[{"_id":"a"}],"docs":3})", noDocs},
        {"PUT", "/merge/a", "not json", badBody},
        {"PUT", "/merge/a", "", badBody},
        {"PUT", "/merge/a", "[1]", badBody},
        {"POST", "/local", R"({"docs":[{"_id":"a"}]})", readOnly},
        {"PUT", "/local/a", R"({"title":"a"})", readOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
        EXPECT_EQ(exchange(c.method, c.target, c.body), reply(c.expected));
    }
    // Several refused bulks start with a valid element, such as "a" followed by 3. Sequence number
    // 0 shows that not even that first element was stored, so the whole body is checked before any
    // write.
    EXPECT_EQ(merge_->currentChangeSequenceNumber(), 0u);
    EXPECT_EQ(local_->currentChangeSequenceNumber(), 0u);
}

TEST_P(ODBHTTPService, BulkUpdate) {
    // An empty array is a valid bulk and succeeds, unlike a body without "docs".
    EXPECT_EQ(exchange("POST", "/merge", R"({"docs":[]})"), reply("{\"ok\":true}\n"));
    EXPECT_EQ(exchange("POST", "/merge", R"({"docs":[{"_id":"a"},{"_id":"b","n":1}]})"),
              reply("{\"ok\":true}\n"));
    EXPECT_TRUE(merge_->documentWithID("a"));
    EXPECT_EQ(merge_->documentWithID("b")->at("n"), 1);
    // Blanks between the tokens, brackets and quotes inside strings, an
    // escaped "docs" and other members are all read.
    const std::string spaced =
        " {\n \"docs\" : [ {\"_id\":\"s1\", \"t\":\"]}\\\"{[\"} ,\r\n"
        "\t{\"_id\":\"s2\",\"u\":[[{}],\"]\"]}\n]\n}\n";
    // In "s1" an escaped quote is followed by more brackets. A scan that took this quote for the
    // end of the string would count them as structure and cut the element in the wrong place.
    EXPECT_EQ(exchange("POST", "/merge", spaced), reply("{\"ok\":true}\n"));
    EXPECT_EQ(merge_->documentWithID("s1")->at("t"), "]}\"{[");
    EXPECT_EQ(merge_->documentWithID("s2")->at("u"), json::parse(R"([[{}],"]"])"));
    EXPECT_EQ(exchange("POST", "/merge", R"({"d\u006fcs":[{"_id":"s3"}],"n":1})"),
              reply("{\"ok\":true}\n"));
    EXPECT_EQ(exchange("POST", "/merge", R"({"n":1,"docs":[{"_id":"s4"}]})"),
              reply("{\"ok\":true}\n"));
    EXPECT_TRUE(merge_->documentWithID("s3"));
    EXPECT_TRUE(merge_->documentWithID("s4"));
    // The third conflicts (b exists, no revision): the first two stay, the
    // fourth is not tried, and the reply says so.
    const std::string arev = merge_->documentWithID("a")->at("_rev");
    const std::string body = R"({"docs":[{"_id":"c"},{"_id":"a","_rev":")" + arev +
                             R"(","n":2},{"_id":"b"},{"_id":"d"}]})";
    EXPECT_EQ(
        exchange("POST", "/merge", body),
        reply(
            R"({"error":"update error","reason":"The bulk update stopped at a document it could not store; )"
            R"(the documents after it were not stored."})"
            "\n"));
    // A bulk is not undone when a document conflicts, unlike one with a fault in its body, which
    // stores nothing. The documents before the conflict keep their new versions, and the reply
    // does not name the one that failed, so a client has to look up for itself what was stored.
    EXPECT_TRUE(merge_->documentWithID("c"));
    EXPECT_EQ(merge_->documentWithID("a")->at("n"), 2);
    EXPECT_EQ(merge_->documentWithID("b")->at("n"), 1);
    EXPECT_FALSE(merge_->documentWithID("d"));
}

TEST_P(ODBHTTPService, KeepAliveConnectionStaysInStepWithBodiesOnEveryMethod) {
    ASSERT_TRUE(merge_->updateDocument(json{{"_id", "doc1"}}));
    // All requests share one connection. If the body of the GET or the DELETE were left unread,
    // its bytes would be taken for the start of the next request, and the replies after it would
    // no longer match.
    wntest::RawConnection connection("127.0.0.1", port_);
    // A GET and a DELETE with bodies, a HEAD, then plain requests: every
    // reply belongs to its request.
    connection.send(request("GET", "/merge/doc1", "ignored body"));
    EXPECT_EQ(connection.readResponse(), reply(stored(merge_, "doc1") + "\n"));
    connection.send(request("DELETE", "/nosuch", "{\"docs\":[]}"));
    EXPECT_EQ(connection.readResponse(), reply("{\"error\":\"unkown_command\"}\n"));
    connection.send(request("HEAD", "/"));
    // The argument says that no body follows. Reading 27 more bytes here would wait for data that
    // never comes or swallow part of the next reply.
    EXPECT_EQ(connection.readResponse(true), "HTTP/1.1 200 OK\r\nContent-Length: 27\r\n\r\n");
    // Two requests go out in one send, so the second may already be in the service's buffer while
    // the first is answered. It must not be lost, and the replies must come in the order of the
    // requests.
    connection.send(request("GET", "/") + request("GET", "/merge/nosuch"));
    EXPECT_EQ(connection.readResponse(), reply("{\"orveldb\":\"Welcome\",\"version\":\"0.1\"}\n"));
    EXPECT_EQ(connection.readResponse(), reply("{\"error\":\"not_found\"}\n"));
}

TEST_P(ODBHTTPService, StartPublishesThroughTheHookAndStopCloses) {
    auto context = stores_.makeContext();
    std::vector<std::tuple<std::string, std::string, uint16_t>> published;
    // The hook has to be set before the start, because the start is what calls it. It is given the
    // port really bound and not the 0 asked for, which is why the expected tuple uses
    // serverPort().
    context->setServicePublisher([&](const std::string& type, const std::string& name,
                                     uint16_t port) { published.emplace_back(type, name, port); });
    ASSERT_TRUE(context->startServerAtPort(0, "_wavenestdb._tcp", "SERVICE-ID"));
    const uint16_t port = context->serverPort();
    ASSERT_NE(port, 0);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0],
              std::make_tuple(std::string("_wavenestdb._tcp"), std::string("SERVICE-ID"), port));
    // A second start is refused; the running one goes on.
    std::string error;
    // The refused start must leave the first server and its port alone, which the exchange below
    // proves by using the same port.
    EXPECT_FALSE(context->startServerAtPort(0, "_wavenestdb._tcp", "SERVICE-ID", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(wntest::httpExchange(port, request("GET", "/")),
              reply("{\"orveldb\":\"Welcome\",\"version\":\"0.1\"}\n"));
    context->stopServer();
    EXPECT_EQ(context->serverPort(), 0);
    // The connection attempt must fail at once, so stopServer() has to close the listening socket
    // before it returns and not at some later time.
    EXPECT_THROW(wntest::RawConnection("127.0.0.1", port), std::exception);

    // Without a service type nothing is published.
    auto quiet = stores_.makeContext();
    // A hook is set all the same, so that a call made in spite of the empty type fails the test.
    quiet->setServicePublisher([&](const std::string&, const std::string&, uint16_t) { FAIL(); });
    ASSERT_TRUE(quiet->startServerAtPort(0, "", ""));
}

TEST_P(ODBHTTPService, StartFailsOnATakenPort) {
    auto other = stores_.makeContext();
    std::string error;
    // The fixture's own server holds this port. A failed start must return false with a message
    // and leave serverPort() at 0, not at the port that was asked for.
    EXPECT_FALSE(other->startServerAtPort(port_, "", "", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(other->serverPort(), 0);
}

// Each TEST_P above runs once for each store, with storeName supplying the last part of the test's
// name. Expected replies must therefore hold for every store, which is why the view test picks its
// identifiers with care.
INSTANTIATE_TEST_SUITE_P(Stores, ODBHTTPService, allStores(), storeName);

}  // namespace
