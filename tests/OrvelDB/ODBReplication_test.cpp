// Push replication into a local target and over loopback HTTP, for every
// store, and the pieces it is made of.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <thread>

#include "ODBStores.h"
#include "OrvelDB/ODBInMemoryContext.h"
#include "OrvelDB/ODBInMemoryDatabase.h"
#include "OrvelDB/ODBLocalDatabase.h"
#include "OrvelDB/ODBRemoteContext.h"
#include "OrvelDB/ODBRemoteDatabase.h"
#include "support/TestSupport.h"

using nlohmann::json;

namespace {

constexpr const char* kConflictLine = "encountered conflict during replication, giving up for now";

// A target that hands every call to a real database and records the bulk
// updates; it can be told to refuse them.
class RecordingTarget final : public ODBDatabase {
  public:
    explicit RecordingTarget(std::shared_ptr<ODBDatabase> inner) : inner_(std::move(inner)) {}
    std::string databaseID() override { return inner_->databaseID(); }
    std::optional<json> documentWithID(const std::string& id) override {
        return inner_->documentWithID(id);
    }
    std::optional<ODBViewResult> resultForView(const std::string& view,
                                               const std::optional<std::string>& start,
                                               const std::optional<std::string>& end,
                                               bool reduce) override {
        return inner_->resultForView(view, start, end, reduce);
    }
    std::optional<json> updateDocument(const json& document, ODBError* error) override {
        return inner_->updateDocument(document, error);
    }
    bool updateDocuments(const std::vector<json>& documents, ODBError* error) override {
        bulks.push_back(documents);
        if (refuseBulk || refuseBulkNumber == bulks.size()) return false;
        const bool stored = inner_->updateDocuments(documents, error);
        if (afterBulk) afterBulk();
        return stored;
    }
    std::optional<BulkLimits> bulkLimits() override { return inner_->bulkLimits(); }

    std::vector<std::vector<json>> bulks;
    bool refuseBulk = false;
    std::optional<size_t> refuseBulkNumber;  // counted from 1
    // Runs after each bulk was stored (a push held before it ends).
    std::function<void()> afterBulk;

  private:
    std::shared_ptr<ODBDatabase> inner_;
};

std::string revOf(const json& document) { return document.at("_rev").get<std::string>(); }

// Every current document of a database, by identifier (through "_all_docs").
std::map<std::string, json> currentDocuments(ODBLocalDatabase& db) {
    std::map<std::string, json> documents;
    const ODBViewResult rows = db.resultForView(kODBAllDocsViewName, false).value();
    for (const auto& row : rows) {
        documents[row.key()] = db.documentWithID(row.key()).value();
    }
    return documents;
}

// Documents of every shape the stores hold: most are sent as their stored
// text, the others (fractions, escaped keys or identifiers) parsed.
std::vector<json> documentsOfEveryShape() {
    return {
        {{"_id", "plain"}, {"title", "Title 1"}, {"year", 1999}, {"index", 3}},
        {{"_id", "fractions"}, {"gain", -6.5}, {"peak", 1e300}, {"n", 0.1}},
        {{"_id", "escapes"}, {"s", "quote \" back \\ tab \t nl \n ctl \x01 del \x7f /"}},
        {{"_id", "unicode \xC3\xA9"}, {"\xE2\x82\xAC", "\xF0\x9F\x8E\xB5"}},
        {{"_id", "numbers"},
         {"max", std::numeric_limits<uint64_t>::max()},
         {"min", std::numeric_limits<int64_t>::min()},
         {"zero", 0}},
        {{"_id", "nested"},
         {"a", {{"z", 1}, {"b", {{"_rev", json::array({1, "x", nullptr, true, false})}}}}},
         {"e", json::object()}},
        {{"_id", "around _rev"}, {"A", 1}, {"_re", 2}, {"_rev0", 3}, {"~", 4}},
        {{"_id", "escaped key"}, {"k\"ey", 1}},
        {{"_id", "escaped \"id\""}},
    };
}

enum class Transport { local, http };

struct Setup {
    ODBStore store;
    Transport transport;
};

std::string setupName(const Setup& setup) {
    return storeText(setup.store) + (setup.transport == Transport::http ? "OverHTTP" : "Local");
}

void PrintTo(const Setup& setup, std::ostream* out) { *out << setupName(setup); }

// Source "wavenest-local" in one context, target "wavenest-merge" in
// another, reached directly or through the service and the remote client.
class ODBReplication : public testing::TestWithParam<Setup> {
  protected:
    ODBStoreFactory stores_{GetParam().store};  // outlives the contexts below

    void SetUp() override {
        sourceContext_ = stores_.makeContext();
        targetContext_ = stores_.makeContext();
        ASSERT_TRUE(sourceContext_->insertDatabaseWithName("wavenest-local"));
        ASSERT_TRUE(targetContext_->insertDatabaseWithName("wavenest-merge"));
        source_ = sourceContext_->localDatabaseWithName("wavenest-local");
        target_ = targetContext_->localDatabaseWithName("wavenest-merge");
        if (GetParam().transport == Transport::http) {
            targetContext_->setHTTPWritableDatabaseName("wavenest-merge");
            ASSERT_TRUE(targetContext_->startServerAtPort(0, "", ""));
            remoteContext_ = ODBRemoteContext::remoteContextWithURLString(
                "http://127.0.0.1:" + std::to_string(targetContext_->serverPort()));
            pushTarget_ = remoteContext_->databaseWithName("wavenest-merge");
        } else {
            pushTarget_ = target_;
        }
    }

    bool push() { return source_->replicateToTargetDatabase(*pushTarget_); }

    // Over HTTP: the service and the client both hold bulks to `caps`, and
    // pushes go through a recording target.
    std::shared_ptr<RecordingTarget> pushThroughSmallCaps(ODBDatabase::BulkLimits caps) {
        target_->setPeerBulkLimitsForTesting(caps);
        std::dynamic_pointer_cast<ODBRemoteDatabase>(pushTarget_)->setBulkLimits(caps);
        auto recording = std::make_shared<RecordingTarget>(pushTarget_);
        pushTarget_ = recording;
        return recording;
    }
    int64_t checkpoint() { return source_->replicationSequenceNumberForTargetDatabase(*target_); }

    json write(const json& document) { return source_->updateDocument(document).value(); }

    std::unique_ptr<ODBLocalContext> sourceContext_;
    std::unique_ptr<ODBLocalContext> targetContext_;
    std::shared_ptr<ODBLocalDatabase> source_;
    std::shared_ptr<ODBLocalDatabase> target_;
    std::shared_ptr<ODBRemoteContext> remoteContext_;
    std::shared_ptr<ODBDatabase> pushTarget_;
};

TEST_P(ODBReplication, FirstPushCopiesWholeChainsAndTheSecondSendsNothing) {
    json a = write({{"_id", "a"}, {"n", 1}});
    a["n"] = 2;
    a = write(a);
    a["n"] = 3;
    a = write(a);
    write({{"_id", "B"}, {"title", "Bee"}});
    json gone = write({{"_id", "gone"}});
    ASSERT_TRUE(source_->deleteDocument(gone));
    const uint64_t sequence = source_->currentChangeSequenceNumber();

    ASSERT_TRUE(push());
    EXPECT_EQ(checkpoint(), static_cast<int64_t>(sequence));
    EXPECT_EQ(currentDocuments(*target_), currentDocuments(*source_));
    EXPECT_EQ(revOf(*target_->documentWithID("a")), revOf(a));
    EXPECT_TRUE(revOf(a).starts_with("3-"));
    EXPECT_FALSE(target_->documentWithID("gone"));
    // Every version was replayed: the target logged as many as the source.
    EXPECT_EQ(target_->currentChangeSequenceNumber(), sequence);

    ASSERT_TRUE(push());
    EXPECT_EQ(target_->currentChangeSequenceNumber(), sequence);
    EXPECT_EQ(checkpoint(), static_cast<int64_t>(sequence));
}

TEST_P(ODBReplication, DeletionsUpdatesAndNewDocumentsArriveLater) {
    json a = write({{"_id", "a"}});
    json b = write({{"_id", "b"}});
    ASSERT_TRUE(push());
    ASSERT_TRUE(source_->deleteDocument(a));
    b["n"] = 1;
    b = write(b);
    write({{"_id", "c"}});
    ASSERT_TRUE(push());
    EXPECT_FALSE(target_->documentWithID("a"));
    EXPECT_EQ(currentDocuments(*target_), currentDocuments(*source_));
    EXPECT_EQ(target_->currentChangeSequenceNumber(), source_->currentChangeSequenceNumber());
}

TEST_P(ODBReplication, AConflictingTargetDocumentIsLoggedAndFailsThePush) {
    write({{"_id", "mine"}, {"v", "source"}});
    write({{"_id", "other"}});
    ASSERT_TRUE(target_->updateDocument(json{{"_id", "mine"}, {"v", "target"}}));
    wntest::LogCapture log;
    EXPECT_FALSE(push());
    EXPECT_TRUE(log.contains(kConflictLine));
    EXPECT_EQ(target_->documentWithID("mine")->at("v"), "target");
    EXPECT_TRUE(target_->documentWithID("other"));  // the others are stored
    EXPECT_EQ(checkpoint(), 0);
}

// Identifiers whose case-insensitive and byte orders differ: each store
// finds the target's revisions, so later versions travel as updates.
TEST_P(ODBReplication, MixedCaseIdentifiersKeepReplicating) {
    json lower = write({{"_id", "a"}, {"n", 1}});
    json upper = write({{"_id", "B"}, {"n", 1}});
    ASSERT_TRUE(push());
    lower["n"] = 2;
    lower = write(lower);
    upper["n"] = 2;
    upper = write(upper);
    ASSERT_TRUE(push());
    EXPECT_EQ(currentDocuments(*target_), currentDocuments(*source_));
    EXPECT_EQ(checkpoint(), static_cast<int64_t>(source_->currentChangeSequenceNumber()));
}

// Unsigned integers above the signed 64-bit range, written through the API:
// the copy gets the source's revision, and a later change travels too.
TEST_P(ODBReplication, DocumentsOfEveryShapeArriveWithTheirRevisions) {
    std::vector<json> current;
    for (json document : documentsOfEveryShape()) {
        document = write(document);
        document["v"] = 2;
        current.push_back(write(document));
    }
    ASSERT_TRUE(source_->deleteDocument(current[0]));
    ASSERT_TRUE(push());
    EXPECT_EQ(currentDocuments(*target_), currentDocuments(*source_));
    EXPECT_EQ(target_->currentChangeSequenceNumber(), source_->currentChangeSequenceNumber());
    for (const auto& document : current) {
        const std::string id = document.at("_id");
        SCOPED_TRACE(id);
        if (id != "plain") {
            EXPECT_EQ(target_->documentWithID(id), document);
        }
        EXPECT_EQ(target_->documentDataWithID(id), source_->documentDataWithID(id));
    }
}

TEST_P(ODBReplication, LargeUnsignedIntegersKeepTheirRevisions) {
    json big = write({{"_id", "big"}, {"n", std::numeric_limits<uint64_t>::max()}});
    ASSERT_TRUE(push());
    EXPECT_EQ(target_->documentWithID("big"), big);
    EXPECT_EQ(currentDocuments(*target_), currentDocuments(*source_));

    big["n"] = (uint64_t(1) << 63) + 1;
    big = write(big);
    wntest::LogCapture log;
    ASSERT_TRUE(push());
    EXPECT_FALSE(log.contains(kConflictLine));
    EXPECT_EQ(target_->documentWithID("big"), big);
    EXPECT_EQ(revOf(*target_->documentWithID("big")), revOf(big));
}

// Two ways to send again what the target dropped: clearing the checkpoint,
// or a full comparison, which ignores a checkpoint that says everything was
// sent (another push that finished meanwhile may have set it).
TEST_P(ODBReplication, ClearingTheCheckpointOrAFullComparisonSendsAgainWhatTheTargetLacks) {
    for (bool fullComparison : {false, true}) {
        SCOPED_TRACE(fullComparison ? "full comparison" : "cleared checkpoint");
        const std::string suffix = fullComparison ? "-full" : "-cleared";
        write({{"_id", "kept" + suffix}});
        json dropped = write({{"_id", "dropped" + suffix}, {"title", "t"}});
        ASSERT_TRUE(push());
        // The target deletes a document by itself (a vanished peer's songs).
        ASSERT_TRUE(target_->deleteDocument(*target_->documentWithID("dropped" + suffix)));
        const uint64_t targetSequence = target_->currentChangeSequenceNumber();
        ASSERT_TRUE(push());
        EXPECT_FALSE(target_->documentWithID("dropped" + suffix));  // nothing changed here

        if (fullComparison) {
            EXPECT_EQ(checkpoint(), static_cast<int64_t>(source_->currentChangeSequenceNumber()));
            ASSERT_TRUE(source_->replicateToTargetDatabase(*pushTarget_, true));
        } else {
            source_->clearReplicationSequenceNumberForTargetDatebaseID(target_->databaseID());
            EXPECT_EQ(checkpoint(), 0);
            ASSERT_TRUE(push());
        }
        EXPECT_EQ(target_->documentWithID("dropped" + suffix), dropped);
        // Only the dropped document's chain travelled again.
        EXPECT_EQ(target_->currentChangeSequenceNumber(), targetSequence + 1);
        EXPECT_EQ(checkpoint(), static_cast<int64_t>(source_->currentChangeSequenceNumber()));
    }
}

TEST_P(ODBReplication, ARefusedBulkKeepsTheCheckpoint) {
    write({{"_id", "a"}});
    ASSERT_TRUE(push());
    const int64_t before = checkpoint();
    write({{"_id", "b"}});
    if (GetParam().transport == Transport::http) {
        targetContext_->setHTTPWritableDatabaseName("");  // the service now refuses writes
    } else {
        auto refusing = std::make_shared<RecordingTarget>(target_);
        refusing->refuseBulk = true;
        pushTarget_ = refusing;
    }
    EXPECT_FALSE(push());
    EXPECT_EQ(checkpoint(), before);
    EXPECT_FALSE(target_->documentWithID("b"));

    if (GetParam().transport == Transport::http) {
        targetContext_->setHTTPWritableDatabaseName("wavenest-merge");
    } else {
        pushTarget_ = target_;
    }
    ASSERT_TRUE(push());
    EXPECT_TRUE(target_->documentWithID("b"));
}

// The caps of a peer whose service takes few documents and a small body per
// bulk, so that a small history needs several.
constexpr ODBDatabase::BulkLimits kSmallCaps{7, 1500};

// The length of the bulk body that carries these documents.
size_t bulkBodyBytes(const std::vector<json>& documents) {
    size_t bytes = std::string(R"({"docs":[]})").size() + documents.size() - 1;
    for (const auto& d : documents) bytes += ODBDatabase::serializedDataForObject(d)->size();
    return bytes;
}

// Only a peer reached over HTTP has caps: these run over HTTP alone.
class ODBReplicationToPeer : public ODBReplication {};

TEST_P(ODBReplicationToPeer, AHistoryLargerThanOneBulkTravelsInBulksWithinThePeersCaps) {
    auto recording = pushThroughSmallCaps(kSmallCaps);
    for (int i = 0; i < 40; ++i) {
        const std::string id = "song-" + std::to_string(i);
        // Every fifth one is large: the body cap ends those bulks first.
        auto first = write(
            {{"_id", id}, {"title", i % 5 ? "Title" : std::string(500, 'x')}, {"year", 1990 + i}});
        auto second = first;
        second["year"] = 2000 + i;
        second = write(second);
        if (i % 13 == 0) {
            ASSERT_TRUE(source_->deleteDocument(second));
        }
    }
    // The peer refuses a bulk over its caps whole.
    EXPECT_FALSE(
        remoteContext_->databaseWithName("wavenest-merge")
            ->updateDocuments(std::vector<json>(kSmallCaps.maxDocuments + 1, json{{"x", 1}})));
    EXPECT_EQ(target_->documentCount(), 0u);

    ASSERT_TRUE(push());
    EXPECT_EQ(currentDocuments(*target_), currentDocuments(*source_));
    for (const char* gone : {"song-0", "song-13", "song-26", "song-39"})
        EXPECT_FALSE(target_->documentWithID(gone)) << gone;
    EXPECT_EQ(checkpoint(), static_cast<int64_t>(source_->currentChangeSequenceNumber()));
    size_t entries = 0;
    for (const auto& bulk : recording->bulks) {
        EXPECT_LE(bulk.size(), kSmallCaps.maxDocuments);
        EXPECT_LE(bulkBodyBytes(bulk), kSmallCaps.maxBodyBytes);
        entries += bulk.size();
    }
    EXPECT_EQ(entries, source_->currentChangeSequenceNumber());  // every version once
    EXPECT_GT(recording->bulks.size(), entries / kSmallCaps.maxDocuments);

    // Nothing new: one empty bulk, as always.
    recording->bulks.clear();
    ASSERT_TRUE(push());
    EXPECT_EQ(recording->bulks, std::vector<std::vector<json>>{{}});
}

TEST_P(ODBReplicationToPeer, ARefusedBulkIsSentAgainByTheNextPushAndNothingIsSkipped) {
    auto recording = pushThroughSmallCaps(kSmallCaps);
    std::vector<std::string> written;
    for (int i = 0; i < 30; ++i) {
        written.push_back("doc-" + std::to_string(100 + i));
        write({{"_id", written.back()}});
    }
    // The third bulk is refused: the first two stay stored, and the
    // checkpoint covers exactly them.
    recording->refuseBulkNumber = 3;
    EXPECT_FALSE(push());
    ASSERT_EQ(recording->bulks.size(), 3u);
    const size_t stored = 2 * kSmallCaps.maxDocuments;
    EXPECT_EQ(checkpoint(), static_cast<int64_t>(stored));
    for (size_t i = 0; i < written.size(); ++i)
        EXPECT_EQ(target_->documentWithID(written[i]).has_value(), i < stored) << written[i];

    // A document changed meanwhile, among those already stored.
    auto changed = source_->documentWithID(written[0]).value();
    changed["year"] = 1999;
    write(changed);

    recording->bulks.clear();
    recording->refuseBulkNumber.reset();
    ASSERT_TRUE(push());
    EXPECT_EQ(currentDocuments(*target_), currentDocuments(*source_));
    EXPECT_EQ(checkpoint(), static_cast<int64_t>(source_->currentChangeSequenceNumber()));
    // Only what the target lacked went: the documents after the stored
    // bulks and the change.
    size_t entries = 0;
    for (const auto& bulk : recording->bulks) entries += bulk.size();
    EXPECT_EQ(entries, written.size() - stored + 1);
}

TEST_P(ODBReplication, WritesDuringPushesAreNeverSkipped) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 3000; ++i)
            source_->updateDocument(json{{"_id", "w" + std::to_string(i)}});
        done = true;
    });
    int pushes = 0;
    while (!done) {
        EXPECT_TRUE(push());
        ++pushes;
    }
    writer.join();
    // Whatever was written after a push's sequence number was read goes with
    // a later push; the one after the writer stopped finishes the copy.
    ASSERT_TRUE(push());
    EXPECT_EQ(target_->documentCount(), 3000u);
    EXPECT_EQ(currentDocuments(*target_), currentDocuments(*source_));
    EXPECT_GT(pushes, 0);
}

TEST_P(ODBReplication, ATargetWithoutIdentifierGetsNothing) {
    write({{"_id", "a"}});
    if (GetParam().transport == Transport::http) {
        pushTarget_ = remoteContext_->databaseWithName("nosuch");
    } else {
        struct Anonymous final : ODBDatabase {
            std::string databaseID() override { return ""; }
        } anonymous;
        EXPECT_FALSE(source_->replicateToTargetDatabase(anonymous));
        return;
    }
    EXPECT_FALSE(push());
    EXPECT_TRUE(source_->replicationTimestamps().empty());
}

// Two pushes to one target may overlap (a peer found again while an import
// pass ends): the one that read the older sequence number may end last, and
// the checkpoint stays where the newer one brought it.
TEST_P(ODBReplication, AnOverlappingPushThatEndsLastNeverMovesTheCheckpointBack) {
    write({{"_id", "a"}});
    auto held = std::make_shared<RecordingTarget>(pushTarget_);
    std::promise<void> reachedBulk, released;
    std::shared_future<void> release = released.get_future().share();
    held->afterBulk = [&] {
        reachedBulk.set_value();
        release.wait();
    };
    std::thread slower([&] { EXPECT_TRUE(source_->replicateToTargetDatabase(*held)); });
    reachedBulk.get_future().wait();

    write({{"_id", "b"}});
    write({{"_id", "c"}});
    ASSERT_TRUE(push());
    const int64_t newer = checkpoint();
    EXPECT_EQ(newer, static_cast<int64_t>(source_->currentChangeSequenceNumber()));
    released.set_value();
    slower.join();
    EXPECT_EQ(checkpoint(), newer);
}

// A target that dropped documents the source still holds (a peer's songs
// removed while the peer seemed gone) takes their current versions back from
// the source under the source's revisions; what it holds stays as it is, and
// the source's later pushes go on from the copied revisions.
TEST_P(ODBReplication, ATargetTakesBackTheCurrentVersionsItDroppedAndLaterPushesGoOn) {
    json a = write({{"_id", "a"}, {"n", 1}});
    a["n"] = 2;
    a = write(a);
    const json b = write({{"_id", "b"}});
    write({{"_id", "kept"}, {"v", "source"}});
    write({{"_id", "refused"}});
    ASSERT_TRUE(push());
    ASSERT_TRUE(target_->deleteDocument(*target_->documentWithID("a")));
    ASSERT_TRUE(target_->deleteDocument(*target_->documentWithID("refused")));
    target_->compact();
    ASSERT_TRUE(target_->deleteDocument(*target_->documentWithID("b")));  // left as a deletion
    json kept = *target_->documentWithID("kept");
    kept["v"] = "target";
    kept = target_->updateDocument(kept).value();

    std::shared_ptr<ODBDatabase> copySource = source_;
    if (GetParam().transport == Transport::http) {
        ASSERT_TRUE(sourceContext_->startServerAtPort(0, "", ""));
        copySource = ODBRemoteContext::remoteContextWithURLString(
                         "http://127.0.0.1:" + std::to_string(sourceContext_->serverPort()))
                         ->databaseWithName("wavenest-local");
    }
    auto copied = target_->copyCurrentVersionsLackedFrom(
        *copySource, [](const json& document) { return document.at("_id") != "refused"; });
    ASSERT_EQ(copied, 2u);
    EXPECT_EQ(target_->documentWithID("a"), a);
    EXPECT_EQ(target_->documentWithID("b"), b);
    EXPECT_EQ(target_->documentWithID("kept"), kept);
    EXPECT_FALSE(target_->documentWithID("refused"));

    a["n"] = 3;
    a = write(a);
    ASSERT_TRUE(push());
    EXPECT_EQ(target_->documentWithID("a"), a);
}

std::vector<Setup> setups() {
    std::vector<Setup> all;
    for (ODBStore store : {ODBStore::InMemory, ODBStore::SQLite}) {
        all.push_back({store, Transport::local});
        all.push_back({store, Transport::http});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Stores, ODBReplication, testing::ValuesIn(setups()),
                         [](const auto& info) { return setupName(info.param); });

std::vector<Setup> peerSetups() {
    std::vector<Setup> overHTTP;
    for (const auto& setup : setups())
        if (setup.transport == Transport::http) overHTTP.push_back(setup);
    return overHTTP;
}

INSTANTIATE_TEST_SUITE_P(Stores, ODBReplicationToPeer, testing::ValuesIn(peerSetups()),
                         [](const auto& info) { return setupName(info.param); });

// ---- The entries sent for one document ----

// A source that answers with whatever the test gives it.
struct ScriptedSource final : ODBDatabase {
    std::string databaseID() override { return "scripted"; }
    std::optional<ODBViewResult> resultForView(const std::string& view,
                                               const std::optional<std::string>&,
                                               const std::optional<std::string>&, bool) override {
        if (!listable || view != kODBAllDocsViewName) return std::nullopt;
        ODBViewResult rows;
        for (const auto& [id, document] : documents) rows.emplace_back(id, rowValue);
        return rows;
    }
    std::optional<json> documentWithID(const std::string& id) override {
        if (beforeDocumentRead) beforeDocumentRead();
        auto it = documents.find(id);
        if (it == documents.end()) return std::nullopt;
        return it->second;
    }
    std::map<std::string, json> documents;
    bool listable = true;
    json rowValue = {{"_rev", "1-x"}};
    std::function<void()> beforeDocumentRead;
};

// Only a version whose revision is "<generation>-<hash of its content>" and
// that is the one asked for is copied: nothing else of a peer is taken on
// trust.
TEST(ODBReplicationCopy, OnlyVersionsWhoseRevisionNamesTheirContentAreCopied) {
    auto target = ODBInMemoryDatabase::databaseWithName("wavenest-merge");
    ScriptedSource source;
    auto version = [](const std::string& id, const std::string& generation,
                      std::optional<std::string> hash = std::nullopt, json extra = json::object()) {
        json document = extra;
        document["_id"] = id;
        document["title"] = "t";
        if (!hash) hash = *ODBLocalDatabase::md5HashForDocument(document);
        document["_rev"] = generation + "-" + *hash;
        return document;
    };
    std::string upper =
        *ODBLocalDatabase::md5HashForDocument(json{{"_id", "upper"}, {"title", "t"}});
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    source.documents = {
        {"good", version("good", "7")},
        {"forged", version("forged", "2", std::string(32, '0'))},
        {"no-generation", version("no-generation", "")},
        {"generation-0", version("generation-0", "0")},
        {"signed", version("signed", "+2")},
        {"upper", version("upper", "2", upper)},
        {"deleted", version("deleted", "2", std::nullopt, {{"_deleted", "YES"}})},
        {"asked-for", version("another", "2")},
    };
    EXPECT_EQ(target->copyCurrentVersionsLackedFrom(source, nullptr), 1u);
    EXPECT_EQ(target->documentWithID("good"), source.documents["good"]);
    EXPECT_EQ(target->documentCount(), 1u);

    source.listable = false;
    EXPECT_EQ(target->copyCurrentVersionsLackedFrom(source, nullptr), std::nullopt);
}

// The bytes the allocator has handed out and not got back, all arenas.
size_t bytesInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A peer's listing can make hundreds of megabytes of rows; its documents are
// read one request each, and the rows must not be held all that while.
TEST(ODBReplicationCopy, TheSourcesListingIsFreedBeforeItsDocumentsAreRead) {
    auto target = ODBInMemoryDatabase::databaseWithName("wavenest-merge");
    ScriptedSource source;
    constexpr size_t kRows = 4000;
    constexpr size_t kValueBytes = 16 << 10;  // 64 MB of listing in all
    for (size_t i = 0; i < kRows; ++i) source.documents["song" + std::to_string(i)] = json();
    source.rowValue = {{"_rev", "1-x"}, {"pad", std::string(kValueBytes, 'p')}};
    const size_t before = bytesInUse();
    std::optional<size_t> mostHeld;
    source.beforeDocumentRead = [&] {
        const size_t now = bytesInUse();
        const size_t held = now > before ? now - before : 0;
        mostHeld = std::max(mostHeld.value_or(0), held);
    };
    EXPECT_EQ(target->copyCurrentVersionsLackedFrom(source, nullptr), 0u);
    ASSERT_TRUE(mostHeld);
    EXPECT_LT(*mostHeld, kRows * kValueBytes / 8)
        << "the listing's rows were still held while documents were read";
}

TEST(ODBReplicationEntries, ChainsStartFromTheTargetsRevision) {
    const std::vector<json> versions = {
        {{"_id", "d"}, {"_rev", "1-a"}, {"n", 1}},
        {{"_id", "d"}, {"_rev", "2-b"}, {"n", 2}},
        {{"_id", "d"}, {"_rev", "3-c"}, {"n", 3}},
    };
    auto whole =
        ODBLocalDatabase::documentVersionToReplicateFromLocalVersions(versions, std::nullopt);
    EXPECT_EQ(whole, (std::vector<json>{{{"_id", "d"}, {"n", 1}},
                                        {{"_id", "d"}, {"_rev", "1-a"}, {"n", 2}},
                                        {{"_id", "d"}, {"_rev", "2-b"}, {"n", 3}}}));
    auto tail =
        ODBLocalDatabase::documentVersionToReplicateFromLocalVersions(versions, std::string("1-a"));
    EXPECT_EQ(tail, (std::vector<json>{{{"_id", "d"}, {"_rev", "1-a"}, {"n", 2}},
                                       {{"_id", "d"}, {"_rev", "2-b"}, {"n", 3}}}));
    EXPECT_TRUE(
        ODBLocalDatabase::documentVersionToReplicateFromLocalVersions(versions, std::string("3-c"))
            .empty());
    wntest::LogCapture log;
    EXPECT_TRUE(
        ODBLocalDatabase::documentVersionToReplicateFromLocalVersions(versions, std::string("2-x"))
            .empty());
    EXPECT_TRUE(log.contains(kConflictLine));
    EXPECT_TRUE(
        ODBLocalDatabase::documentVersionToReplicateFromLocalVersions({}, std::nullopt).empty());
}

TEST(ODBReplicationEntries, BulkEntriesOfARealHistoryReplayToTheSameRevisions) {
    auto source = ODBInMemoryDatabase::databaseWithName("s");
    auto target = ODBInMemoryDatabase::databaseWithName("t");
    json doc = source->updateDocument(json{{"_id", "x"}, {"n", 1}}).value();
    doc["n"] = 2;
    doc = source->updateDocument(doc).value();
    ASSERT_TRUE(source->deleteDocument(doc));
    auto snapshot = source->databaseDict().at("x");
    std::vector<json> versions;
    for (const auto& text : *snapshot)
        versions.push_back(*ODBDatabase::objectFromSerializedData(text));
    ASSERT_TRUE(ODBLocalDatabase::replicateDocumentVersions(versions, *target, std::nullopt));
    EXPECT_EQ(*target->databaseDict().at("x"), *snapshot);
    // Into a target that holds a live version of its own, the first entry
    // (no revision) is refused.
    auto live = ODBInMemoryDatabase::databaseWithName("live");
    ASSERT_TRUE(live->updateDocument(json{{"_id", "x"}}));
    EXPECT_FALSE(ODBLocalDatabase::replicateDocumentVersions(versions, *live, std::nullopt));
    EXPECT_EQ(live->currentChangeSequenceNumber(), 1u);
}

// A push sends the stored versions as text: the entries must be the very
// texts of the chained documents (the bytes on the wire), in the order of
// each history.
TEST(ODBReplicationEntries, TextEntriesAreTheTextsOfTheChainedVersions) {
    struct TextTarget final : ODBDatabase {
        std::string databaseID() override { return "text-target"; }
        std::optional<ODBViewResult> resultForView(const std::string&,
                                                   const std::optional<std::string>&,
                                                   const std::optional<std::string>&,
                                                   bool) override {
            return ODBViewResult{};
        }
        bool updateDocumentsWithTexts(const std::vector<std::string>& texts, ODBError*) override {
            sent = texts;
            return true;
        }
        std::vector<std::string> sent;
    };
    auto source = ODBInMemoryDatabase::databaseWithName("s");
    for (json document : documentsOfEveryShape()) {
        document = source->updateDocument(document).value();
        document["v"] = 2;
        ASSERT_TRUE(source->deleteDocument(source->updateDocument(document).value()));
    }
    auto target = std::make_shared<TextTarget>();
    ASSERT_TRUE(source->replicateToTargetDatabase(*target));

    std::map<std::string, std::vector<std::string>> sentByID;
    for (const auto& text : target->sent) {
        auto entry = ODBDatabase::objectFromSerializedData(text).value();
        sentByID[entry.at("_id")].push_back(text);
    }
    ASSERT_EQ(sentByID.size(), documentsOfEveryShape().size());
    for (const auto& [id, list] : source->databaseDict()) {
        SCOPED_TRACE(id);
        std::vector<json> versions;
        for (const auto& text : *list)
            versions.push_back(ODBDatabase::objectFromSerializedData(text).value());
        std::vector<std::string> expected;
        for (const auto& entry :
             ODBLocalDatabase::documentVersionToReplicateFromLocalVersions(versions, std::nullopt))
            expected.push_back(ODBDatabase::jsonStringForObject(entry).value());
        EXPECT_EQ(sentByID[id], expected);
    }
}

TEST(ODBReplicationEntries, CheckpointsAndChangedIdentifiers) {
    auto source = ODBInMemoryDatabase::databaseWithName("s");
    auto target = ODBInMemoryDatabase::databaseWithName("t");
    for (const char* id : {"a", "b", "a", "c"}) {
        auto current = source->documentWithID(id);
        source->updateDocument(current ? *current : json{{"_id", id}});
    }
    EXPECT_EQ(source->documentIDsChangedSinceSequenceNumber(0),
              (std::unordered_set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(source->documentIDsChangedSinceSequenceNumber(2),
              (std::unordered_set<std::string>{"a", "c"}));
    EXPECT_TRUE(source->documentIDsChangedSinceSequenceNumber(4).empty());
    EXPECT_TRUE(source->documentIDsChangedSinceSequenceNumber(99).empty());

    EXPECT_EQ(source->replicationSequenceNumberForTargetDatabase(*target), 0);
    source->setReplicationSequenceNumber(3, *target);
    EXPECT_EQ(source->replicationSequenceNumberForTargetDatabase(*target), 3);
    source->clearReplicationSequenceNumberForTargetDatebaseID(target->databaseID());
    EXPECT_EQ(source->replicationSequenceNumberForTargetDatabase(*target), 0);
    source->clearReplicationSequenceNumberForTargetDatebaseID("");
    EXPECT_EQ(source->replicationTimestamps().count(""), 0u);
}

TEST(ODBReplicationEntries, LastRevisionsComeFromTheCaseInsensitiveRange) {
    auto db = ODBInMemoryDatabase::databaseWithName("t");
    for (const char* id : {"a", "B", "c", "d"}) db->updateDocument(json{{"_id", id}});
    auto revisions = db->lastRevisionsForDocumentWithIDs({"c", "a", "zzz"});
    ASSERT_TRUE(revisions);
    // a..zzz in case-insensitive order: B and d were not asked for but lie
    // inside the range.
    EXPECT_EQ(revisions->size(), 4u);
    EXPECT_EQ(revisions->at("B"), revOf(*db->documentWithID("B")));
    EXPECT_TRUE(db->lastRevisionsForDocumentWithIDs({})->empty());
}

TEST(ODBReplicationEntries, AStoreWithoutVersionReaderIsAProgrammingError) {
    struct NoStore final : ODBLocalDatabase {
        NoStore() : ODBLocalDatabase("x") {}
    } bare;
    auto target = ODBInMemoryDatabase::databaseWithName("t");
    try {
        bare.replicateToTargetDatabase(*target);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "implement replicateToTargetDatabase:");
    }
}

// ---- A target that dies mid-push ----

// The service in a child process (tests/OrvelDB/odb_serve_main.cpp).
class ServeProcess {
  public:
    explicit ServeProcess(bool hangOnBulk) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            const char* path = WN_ODB_SERVE_PATH;
            if (hangOnBulk) {
                execl(path, path, "--database", "wavenest-merge", "--hang-on-bulk",
                      static_cast<char*>(nullptr));
            } else {
                execl(path, path, "--database", "wavenest-merge", static_cast<char*>(nullptr));
            }
            _exit(127);
        }
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
        unsigned port = 0;
        if (!out_ || std::sscanf(readLine().c_str(), "port %u", &port) != 1) {
            throw std::runtime_error("odb_serve did not start");
        }
        port_ = static_cast<uint16_t>(port);
    }
    ~ServeProcess() {
        kill(SIGKILL);
        if (out_) std::fclose(out_);
    }
    uint16_t port() const { return port_; }
    // Blocks until the child reports a line (or closes its output).
    std::string readLine() {
        char line[64] = {};
        if (!std::fgets(line, sizeof line, out_)) return "";
        return line;
    }
    void kill(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    uint16_t port_ = 0;
};

TEST(ODBReplicationDyingTarget, AKilledTargetLeavesTheCheckpointAndTheNextPushCompletes) {
    auto source = ODBInMemoryDatabase::databaseWithName("wavenest-local");
    std::vector<json> songs;
    for (int i = 0; i < 2000; ++i)
        songs.push_back({{"_id", "song-" + std::to_string(i)}, {"title", "t"}});
    ASSERT_TRUE(source->updateDocuments(songs));

    std::string deadTargetID;
    {
        ServeProcess dying(true);
        auto target = ODBRemoteContext::remoteContextWithURLString("http://127.0.0.1:" +
                                                                   std::to_string(dying.port()))
                          ->databaseWithName("wavenest-merge");
        deadTargetID = target->databaseID();
        ASSERT_FALSE(deadTargetID.empty());
        std::atomic<int> result{-1};
        std::thread pusher([&] { result = source->replicateToTargetDatabase(*target) ? 1 : 0; });
        // The child holds the bulk request; kill it before it answers.
        EXPECT_EQ(dying.readLine(), "bulk\n");
        dying.kill(SIGKILL);
        pusher.join();
        EXPECT_EQ(result, 0);
    }
    EXPECT_TRUE(source->replicationTimestamps().empty());

    ServeProcess back(false);
    auto context = ODBRemoteContext::remoteContextWithURLString("http://127.0.0.1:" +
                                                                std::to_string(back.port()));
    auto target = context->databaseWithName("wavenest-merge");
    ASSERT_TRUE(source->replicateToTargetDatabase(*target));
    EXPECT_EQ(source->replicationSequenceNumberForTargetDatabase(*target), 2000);
    EXPECT_EQ(source->replicationTimestamps().count(deadTargetID), 0u);
    // Everything arrived, with the source's revisions.
    auto rows = target->resultForView(kODBAllDocsViewName, false);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2000u);
    for (const auto& row : *rows) {
        ASSERT_EQ(row.value().at("_rev"), source->documentWithID(row.key())->at("_rev"))
            << row.key();
    }
}

}  // namespace
