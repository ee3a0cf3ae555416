// What only the SQLite-backed store does: its files, insertion-ordered
// versions, byte-ordered keys with both bounds included, and failures of a
// file that cannot be written. The behaviour it shares with the in-memory
// store is tested by the suites instantiated for both stores.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "ODBStores.h"
#include "OrvelDB/ODBPersistentContext.h"
#include "OrvelDB/ODBPersistentView.h"
#include "OrvelDB/ODBSQLite.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Reads one number through a connection of its own.
int64_t countInFile(const std::string& path, const char* sql) {
    // SQLite shows a separate connection only what has been committed, so these counts speak of
    // the rows stored in the file and not of what the store under test holds in memory or in an
    // open transaction.
    ODBSQLiteConnection connection;
    ODBSQLiteStatement statement;
    // The order of the three steps matters, and the short circuit keeps it: nothing is prepared on
    // a connection that did not open, and no statement is stepped that was not prepared.
    if (connection.open(path) != kODBSQLiteOK ||
        connection.prepare(sql, statement) != kODBSQLiteOK ||
        statement.step() != ODBSQLiteStatement::Step::Row) {
        // A COUNT(*) cannot be negative, so a failed read fails the caller's comparison and is not
        // mistaken for an empty table, even where 0 is expected.
        return -1;
    }
    return statement.columnInt64(0);
}

// Gives each test a new folder with a new database in it. The folder is declared first because the
// database's initializer needs its path. Members are destroyed in reverse, so this reference to
// the database goes before the folder object.
class ODBPersistentDatabaseTest : public ::testing::Test {
  protected:
    wntest::TempDir dir;
    std::shared_ptr<ODBPersistentDatabase> db =
        ODBPersistentDatabase::databaseWithName("songs", dir.file("songs.sqlite"));

    // Returns the version as stored, with its "_rev", which the next update of the same document
    // has to carry. A failed write is recorded without ending the test, and the caller then gets a
    // null JSON value.
    json write(const json& document) {
        auto stored = db->updateDocument(document);
        EXPECT_TRUE(stored) << document.dump();
        return stored.value_or(json());
    }
    // std::stoi stops at the first character that is not a digit, so a "_rev" of "11-abc" gives
    // 11. A document without "_rev" makes at() throw.
    static int generation(const json& document) {
        return std::stoi(document.at("_rev").get<std::string>());
    }
};

TEST_F(ODBPersistentDatabaseTest, FilesAndPaths) {
    ASSERT_TRUE(db);
    EXPECT_EQ(db->databasePath(), dir.file("songs.sqlite"));
    EXPECT_TRUE(fs::is_regular_file(dir.file("songs.sqlite")));
    // The "_all_docs" view has its file at once, beside the database's.
    EXPECT_TRUE(fs::is_regular_file(dir.file("songs-_all_docs.sqlite")));
    auto view = std::dynamic_pointer_cast<ODBPersistentView>(db->viewWithName(kODBAllDocsViewName));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->databaseFilePath(), dir.file("songs-_all_docs.sqlite"));
    // The closure that emits nothing and the null reduce closure are enough here, since only the
    // file is of interest. The view's name has an underscore and a hyphen of its own and goes into
    // the file name unchanged.
    db->addViewWithName(
        "song_by_artist-album", [](ODBView&, const json&) {}, nullptr);
    EXPECT_TRUE(fs::is_regular_file(dir.file("songs-song_by_artist-album.sqlite")));
    // No journal or other file beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);

    // Without a path: the temporary folder, named after the database.
    wntest::TempDir tmp;
    const char* old = std::getenv("TMPDIR");
    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    // Afterwards the pointer serves only to tell whether the variable was set at all.
    std::string saved = old ? old : "";
    setenv("TMPDIR", tmp.path().c_str(), 1);
    EXPECT_EQ(ODBPersistentDatabase::temporaryPathForDatabaseName("x"), tmp.file("x.sqlite"));
    auto unnamed = ODBPersistentDatabase::databaseWithName("scratch");
    // The environment belongs to the whole process and a failed ASSERT returns at once, so the
    // variable is put back before the first check that could leave the test.
    if (old) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        // A variable that was not set is removed again, because an empty TMPDIR is not the same as
        // none.
        unsetenv("TMPDIR");
    }
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->databasePath(), tmp.file("scratch.sqlite"));
    EXPECT_TRUE(fs::is_regular_file(tmp.file("scratch.sqlite")));
    EXPECT_TRUE(fs::is_regular_file(tmp.file("scratch-_all_docs.sqlite")));
}

TEST_F(ODBPersistentDatabaseTest, VersionsInInsertionOrderPastTen) {
    json doc = write(json{{"_id", "song"}, {"n", 1}});
    // Each turn sends the version the previous write returned. The same document without the new
    // "_rev" would be a conflict. Since "n" goes up with each write, it equals the generation
    // throughout: the write with n = 2 gives generation 2, the last one 11.
    for (int n = 2; n <= 11; ++n) {
        doc["n"] = n;
        doc = write(doc);
    }
    EXPECT_EQ(generation(doc), 11);
    EXPECT_EQ(db->documentWithID("song"), doc);
    // "10-..." and "11-..." sort before "2-..." as text; the order is the
    // order of insertion all the same.
    auto versions = db->allDocumentVersionsWithID("song");
    ASSERT_EQ(versions.size(), 11u);
    // Index i must hold generation i + 1, so the tenth and eleventh versions are expected at
    // indexes 9 and 10, after the second at index 1.
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(generation(versions[i]), i + 1);
        EXPECT_EQ(versions[i]["n"], i + 1);
    }
    // The current revision is the eleventh: a write with it succeeds.
    doc["n"] = 12;
    EXPECT_EQ(generation(write(doc)), 12);

    // Deleting adds a version and keeps the older ones: twelve writes and one deletion make 13,
    // with the deletion last. Its mark is the string "YES" and not a boolean.
    ASSERT_TRUE(db->deleteDocument(*db->documentWithID("song")));
    versions = db->allDocumentVersionsWithID("song");
    ASSERT_EQ(versions.size(), 13u);
    EXPECT_EQ(versions.back()["_deleted"], "YES");
    // An unknown identifier gives an empty list, not an error.
    EXPECT_TRUE(db->allDocumentVersionsWithID("nosuch").empty());
}

TEST_F(ODBPersistentDatabaseTest, BulkWriteKeepsWhatCameBeforeAConflictInTheFile) {
    // With "c" already stored, the bulk write below, which sends "c" without a "_rev", meets a
    // conflict at its third document.
    write(json{{"_id", "c"}});
    ODBError error;
    EXPECT_FALSE(db->updateDocuments(
        {json{{"_id", "a"}}, json{{"_id", "b"}}, json{{"_id", "c"}}, json{{"_id", "d"}}}, &error));
    EXPECT_EQ(error.code, kDocumentUpdateConflictError);
    // The sequence number counts the stored writes: "c" from before, then "a" and "b" from the
    // bulk. The refused "c" and the "d" behind it add nothing.
    EXPECT_EQ(db->currentChangeSequenceNumber(), 3u);
    EXPECT_EQ(countInFile(db->databasePath(), "SELECT COUNT(*) FROM docs"), 3);
    // Together with the total of 3 above, three rows among these identifiers mean that "d" has no
    // row in the file.
    EXPECT_EQ(
        countInFile(db->databasePath(), "SELECT COUNT(*) FROM docs WHERE id IN ('a', 'b', 'c')"),
        3);
    EXPECT_EQ(db->resultForView(kODBAllDocsViewName, false)->size(), 3u);
    platform::mainQueue().drain();
}

TEST_F(ODBPersistentDatabaseTest, CompactionRemovesTheRows) {
    json a = write(json{{"_id", "a"}});
    write(json{{"_id", "b"}});
    // The deletion is given the stored version of "a", whose "_rev" is the current one.
    ASSERT_TRUE(db->deleteDocument(a));
    // A deleted document still counts until compaction, so the number stays 2 here and falls to 1
    // only after compact().
    EXPECT_EQ(db->documentCount(), 2u);
    db->compact();
    EXPECT_EQ(db->documentCount(), 1u);
    EXPECT_EQ(db->allKeys(), std::vector<std::string>{"b"});
    // Before compaction the table had three rows: "a", "b" and the deletion of "a". Both rows of
    // "a" go, not only the older one, as the empty version list below confirms.
    EXPECT_EQ(countInFile(db->databasePath(), "SELECT COUNT(*) FROM docs"), 1);
    EXPECT_TRUE(db->allDocumentVersionsWithID("a").empty());
    platform::mainQueue().drain();
}

TEST_F(ODBPersistentDatabaseTest, QuotesInIdentifiersAndKeys) {
    db->addViewWithName(
        "by_title",
        [](ODBView& v, const json& doc) {
            v.emitValue(doc["_id"], doc["title"].get<std::string>());
        },
        nullptr);
    // Pasted into the text of an SQL statement, the first would end its string early and the third
    // would go on to drop the table. The second has the double quotes SQL uses around identifiers.
    // All three must come through as plain data.
    const std::vector<std::string> ids{"it's", "say \"hi\"", "a'); DROP TABLE docs; --"};
    // The title repeats the identifier, so the same quotes also go through the view's key column
    // and its range query, not just through the document table.
    for (const auto& id : ids) write(json{{"_id", id}, {"title", "t " + id}});
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        auto doc = db->documentWithID(id);
        ASSERT_TRUE(doc);
        EXPECT_EQ((*doc)["title"], "t " + id);
        // With the same key as start and end, the range holds exactly that key, because both
        // bounds are included.
        auto rows = db->resultForView("by_title", "t " + id, "t " + id, false);
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].value(), id);
    }
    // Deleting takes the quoted identifier through one more path: the next query has to remove the
    // rows of "it's" from the view's file.
    ASSERT_TRUE(db->deleteDocument(*db->documentWithID("it's")));
    EXPECT_TRUE(db->resultForView("by_title", std::string("t it's"), std::string("t it's"), false)
                    ->empty());
    EXPECT_EQ(db->resultForView("by_title", false)->size(), 2u);
    // The view is down to two rows while the document count stays at 3, since a deleted document
    // is counted until compaction.
    EXPECT_EQ(db->documentCount(), 3u);
    platform::mainQueue().drain();
}

TEST_F(ODBPersistentDatabaseTest, ProgrammingErrors) {
    // The exception is caught by hand because its text is checked as well as its type. FAIL()
    // returns from the test and throws nothing, so it cannot end up in the catch block.
    try {
        // Called straight from the test's thread, and so not from the database's own queue, which
        // this method requires.
        db->runSLQInsertQueryForDocument(json{{"_id", "x"}, {"_rev", "1-x"}});
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "accessing db from wrong queue");
    }
    try {
        // An empty path is refused with an exception, unlike a path that cannot be opened, for
        // which the view or database is simply not created.
        ODBPersistentView::viewWithName(
            "v", [](ODBView&, const json&) {}, nullptr, "");
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Invalid parameter not satisfying: inPath");
    }
    auto view = std::dynamic_pointer_cast<ODBPersistentView>(db->viewWithName(kODBAllDocsViewName));
    try {
        // Reading the emitted rows directly needs the right queue as well. Elsewhere these tests
        // go through resultForView, which may be called from the test's thread.
        view->emittedValuesForStartKey(std::nullopt, std::nullopt);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "view database access from wrong queue");
    }
    EXPECT_THROW(view->insertValue(ODBEmittedValue("k", 1), "d"), std::logic_error);
}

// ---- The view's own key order and range rule ----

class ODBPersistentViewTest : public ODBPersistentDatabaseTest {
  protected:
    // Each entry of "keys" gives one row, whose value is the document's "value" or, without one,
    // its "_id". A document without "keys" gives no rows. The base fixture is constructed first,
    // so its database is there for this initializer.
    std::shared_ptr<ODBView> view = db->addViewWithName(
        "by_key",
        [](ODBView& v, const json& doc) {
            for (const auto& key : doc.value("keys", json::array())) {
                v.emitValue(doc.value("value", doc["_id"]), key.get<std::string>());
            }
        },
        ODBView::standardReduceBlock());

    static std::vector<std::string> rows(const std::optional<ODBViewResult>& result) {
        if (!result) return {"<none>"};
        std::vector<std::string> out;
        for (const auto& row : *result) out.push_back(row.key() + "=" + row.value().dump());
        return out;
    }
    // Since the rows are sorted here, the lists that tests compare with must be in byte order too.
    // The store's own order is checked separately, on rows() without sorting.
    std::vector<std::string> query(std::optional<std::string> start, std::optional<std::string> end,
                                   bool reduce = false) {
        auto result = rows(db->resultForView("by_key", start, end, reduce));
        std::sort(result.begin(), result.end());  // equal keys: any order
        return result;
    }
    using V = std::vector<std::string>;
};

TEST_F(ODBPersistentViewTest, ByteOrderAndInclusiveBounds) {
    write(json{{"_id", "d1"}, {"keys", {"a"}}});
    write(json{{"_id", "d2"}, {"keys", {"B"}}});
    // This document emits two rows, so four documents make five rows, and key "a" belongs to both
    // d1 and d3.
    write(json{{"_id", "d3"}, {"keys", {"b", "a"}}});
    write(json{{"_id", "d4"}, {"keys", {"c"}}});
    // Upper-case B before a: byte order, unlike the in-memory view.
    EXPECT_EQ(rows(db->resultForView("by_key", false)).front(), "B=\"d2\"");
    struct Case {
        std::optional<std::string> start, end;
        V expected;
    };
    // A missing bound leaves that side open, and a start after the end gives an empty result, not
    // a failure. "aa" to "bb" finds only "b", because "a" < "aa" < "b" < "bb". "A" to "Z" finds
    // "B" and no lower-case key, as those come after "Z".
    const Case cases[] = {
        {std::nullopt, std::nullopt, {"B=\"d2\"", "a=\"d1\"", "a=\"d3\"", "b=\"d3\"", "c=\"d4\""}},
        {"a", "a", {"a=\"d1\"", "a=\"d3\""}},
        {"a", "b", {"a=\"d1\"", "a=\"d3\"", "b=\"d3\""}},
        {"b", "a", {}},
        {std::nullopt, "a", {"B=\"d2\"", "a=\"d1\"", "a=\"d3\""}},
        {"b", std::nullopt, {"b=\"d3\"", "c=\"d4\""}},
        {"A", "Z", {"B=\"d2\""}},
        {"aa", "bb", {"b=\"d3\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start.value_or("-") + ".." + c.end.value_or("-"));
        EXPECT_EQ(query(c.start, c.end), c.expected);
    }
    // Reduced, there is one row for each key with the number of its rows: "a" was emitted by d1
    // and d3 and gives 2, the others 1.
    EXPECT_EQ(rows(db->resultForView("by_key", true)), (V{"B=1", "a=2", "b=1", "c=1"}));
    EXPECT_EQ(rows(db->resultForView("by_key", std::string("a"), std::string("b"), true)),
              (V{"a=2", "b=1"}));
}

TEST_F(ODBPersistentViewTest, ValuesComeBackParsed) {
    // The value has members named like a document's own, "_id" and "_rev", and a nested array of
    // mixed types. All of it has to come back equal, as JSON and not as text.
    const json dictionary{{"_id", "x"}, {"_rev", "1-abc"}, {"nested", {1, "two"}}};
    write(json{{"_id", "d1"}, {"keys", {"dict"}}, {"value", dictionary}});
    write(json{{"_id", "d2"}, {"keys", {"text"}}, {"value", "plain text with 'quotes'"}});
    auto result = db->resultForView("by_key", false);
    // "dict" sorts before "text", so row 0 is the dictionary and row 1 the string.
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ((*result)[0].value(), dictionary);
    // A string that is not itself JSON text comes back as the same string, quotes included.
    EXPECT_EQ((*result)[1].value(), json("plain text with 'quotes'"));
}

TEST_F(ODBPersistentViewTest, IndexingReplacesRowsInTheFile) {
    json doc = write(json{{"_id", "d1"}, {"keys", {"a", "b"}}});
    // It is the query that brings the view up to date, so the rows of "a" and "b" are in the file
    // from here on. Without it the second write would have nothing to replace.
    EXPECT_EQ(query(std::nullopt, std::nullopt).size(), 2u);
    doc["keys"] = {"c"};
    write(doc);
    EXPECT_EQ(query(std::nullopt, std::nullopt), (V{"c=\"d1\""}));
    auto* persistent = static_cast<ODBPersistentView*>(view.get());
    // Counting in the file shows that the old rows were really removed: two rows for "a" and "b"
    // are gone, one for "c" is there.
    EXPECT_EQ(countInFile(persistent->databaseFilePath(), "SELECT COUNT(*) FROM emitted_values"),
              1);
    // Removing a document's rows goes through the docID index.
    EXPECT_EQ(countInFile(
                  persistent->databaseFilePath(),
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_docID'"),
              1);
}

TEST_F(ODBPersistentViewTest, ThrowingMapStillEndsTheTransaction) {
    db->addViewWithName(
        "picky",
        [](ODBView& v, const json& doc) {
            // Thrown before anything is emitted, so this document has no rows to take back. The
            // first-pass tests further down cover a closure that throws after emitting.
            if (doc["_id"] == "bad") throw std::runtime_error("map failed");
            v.emitValue(doc["_id"], doc["_id"].get<std::string>());
        },
        nullptr);
    write(json{{"_id", "bad"}});
    {
        wntest::LogCapture log;
        // One failing document does not fail the query: there is a result, it is just empty, and
        // the reason goes to the log.
        EXPECT_EQ(db->resultForView("picky", false)->size(), 0u);
        EXPECT_TRUE(log.contains("mapping document bad failed (map failed)"));
    }
    write(json{{"_id", "good"}});
    // This second capture must stay empty. It would show an error from a transaction left open by
    // the first pass, and also a second attempt at "bad", which is not mapped again while it is
    // unchanged.
    wntest::LogCapture log;
    auto rows = db->resultForView("picky", false);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

// Another connection to the view's file blocks the pass: holding a read
// transaction it refuses the commit, holding a write lock it refuses the
// row writes. Either way the documents stay pending and the next query,
// once the file is free, indexes them.
TEST_F(ODBPersistentViewTest, APassThatCannotBeStoredStaysPending) {
    const std::string path = static_cast<ODBPersistentView*>(view.get())->databaseFilePath();
    // A plain BEGIN takes no lock yet; the SELECT behind it takes the shared one, which lasts
    // while the transaction is open. BEGIN IMMEDIATE takes the write lock at once.
    const std::pair<const char*, const char*> cases[] = {
        {"commit refused", "BEGIN; SELECT COUNT(*) FROM emitted_values;"},
        {"row writes refused", "BEGIN IMMEDIATE"},
    };
    // Grows from case to case, because the first document stays indexed during the second. "commit
    // refused" sorts before "row writes refused", so appending keeps the order query() returns.
    V expected;
    for (const auto& [what, hold] : cases) {
        SCOPED_TRACE(what);
        const std::string id = std::string("doc ") + what;
        write(json{{"_id", id}, {"keys", {what}}});
        expected.push_back(std::string(what) + "=\"" + id + "\"");
        {
            ODBSQLiteConnection other;
            ASSERT_EQ(other.open(path), kODBSQLiteOK);
            ASSERT_EQ(other.exec(hold), kODBSQLiteOK);
            wntest::LogCapture log;
            // The result is ignored; what counts is that the pass tried to store its rows and
            // reported the failure.
            db->resultForView("by_key", false);
            EXPECT_TRUE(log.contains("were not stored, kept for the next query"));
            // Only this case's document may be pending. In the second case that also shows that
            // the first document was taken off the list once its rows were stored.
            EXPECT_EQ(view->updatedDocumentIDs(), std::unordered_set<std::string>{id});
            // Gives up the lock before the query below, which has to succeed at its first attempt.
            other.exec("ROLLBACK");
        }
        EXPECT_EQ(query(std::nullopt, std::nullopt), expected);
        EXPECT_TRUE(view->updatedDocumentIDs().empty());
    }
}

TEST_F(ODBPersistentViewTest, ViewWhoseFileCannotBeOpened) {
    fs::create_directory(dir.file("songs-blocked.sqlite"));  // a folder where the file should be
    wntest::LogCapture log;
    // The fixture's own map closure is borrowed, so the file is the only thing wrong with this
    // view.
    EXPECT_FALSE(db->addViewWithName("blocked", view->mapBlock(), nullptr));
    // Either text will do: the failure may show when the file is opened or only at the first
    // statement run on it.
    EXPECT_TRUE(log.contains("sqlite3_open failed with err") ||
                log.contains("sqlite3_exec in initWithName:mapBlock:reduceBlock:path: failed"));
    // A view that could not be made is not registered, and a query by its name gives no result at
    // all, which differs from an empty one.
    EXPECT_FALSE(db->viewWithName("blocked"));
    EXPECT_FALSE(db->resultForView("blocked", false));
    // The failed view must not disturb the others: a document written afterwards is still indexed
    // by "by_key".
    write(json{{"_id", "d1"}, {"keys", {"a"}}});
    EXPECT_EQ(query(std::nullopt, std::nullopt), (V{"a=\"d1\""}));
}

// ---- A pass into an empty table (a first index) ----

// A database of its own with the view "numbers": each document emits its
// "value" under each of its "keys", and one with "fail" set throws after
// emitting.
class ODBPersistentFirstPassTest : public ::testing::Test {
  protected:
    wntest::TempDir dir;

    std::shared_ptr<ODBPersistentDatabase> makeDatabase(const std::string& name) {
        auto database = ODBPersistentDatabase::databaseWithName(name, dir.file(name + ".sqlite"));
        EXPECT_TRUE(database);
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // one, hence the recorded failure and the null pointer, which each caller checks.
        if (!database) return nullptr;
        database->addViewWithName(
            "numbers",
            [](ODBView& v, const json& doc) {
                // The rows are emitted before the check for "fail", so a failing document has
                // already handed over rows that the pass must drop again.
                for (const auto& key : doc.value("keys", json::array()))
                    v.emitValue(doc["value"], key.get<std::string>());
                if (doc.value("fail", false)) throw std::runtime_error("map failed");
            },
            ODBView::standardReduceBlock());
        return database;
    }
    // Adding 10000 keeps the identifiers the same length, so that their order as text is their
    // order as numbers: 3 gives "d10003" and 2499 gives "d12499".
    static std::string idOf(int i) { return "d" + std::to_string(10000 + i); }
    // Documents 0..count-1 with the key "k<i % 7>" and the value i; every
    // hundredth from the second on fails.
    static std::vector<json> numbered(int count) {
        std::vector<json> documents;
        for (int i = 0; i < count; ++i) {
            json doc{{"_id", idOf(i)}, {"keys", {"k" + std::to_string(i % 7)}}, {"value", i}};
            // True for 1, 101, 201 and so on, so a set of ten documents has one failing document,
            // d10001.
            if (i % 100 == 1) doc["fail"] = true;
            documents.push_back(std::move(doc));
        }
        return documents;
    }
    static std::vector<std::string> sortedRows(const std::optional<ODBViewResult>& result) {
        std::vector<std::string> out;
        if (!result) return {"<none>"};
        for (const auto& row : *result) out.push_back(row.key() + "=" + row.value().dump());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string viewFile(const std::shared_ptr<ODBPersistentDatabase>& database) {
        return std::static_pointer_cast<ODBPersistentView>(database->viewWithName("numbers"))
            ->databaseFilePath();
    }
    static int64_t indexCount(const std::string& path) {
        return countInFile(path,
                           "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                           "('idx_key', 'idx_docID')");
    }
};

// Below and above the size from which such a pass builds the indexes after
// its rows (and reads the documents in one scan of their table, in several
// parts): the same rows either way, the current version of each document,
// none for a deleted one or one whose map closure threw after emitting,
// and both indexes in the file for the passes that follow.
TEST_F(ODBPersistentFirstPassTest, RowsAndIndexesOfPassesOfAnySize) {
    // Each size has a database of its own, so each first query starts from an empty table.
    for (int count : {10, 2500}) {
        SCOPED_TRACE(count);
        auto database = makeDatabase("first" + std::to_string(count));
        ASSERT_TRUE(database);
        ASSERT_TRUE(database->updateDocuments(numbered(count)));
        // Document 0 is changed and document 2 deleted before any query has run. The first pass
        // therefore meets several versions of one document and must take the current one.
        json changed = database->documentWithID(idOf(0)).value();
        changed["keys"] = {"k-new"};
        changed["value"] = -1;
        ASSERT_TRUE(database->updateDocument(changed));
        ASSERT_TRUE(database->deleteDocument(database->documentWithID(idOf(2)).value()));
        // A number comes back as its text (see ODBPersistentView.h).
        std::vector<std::string> expected{"k-new=\"-1\""};
        // Starts at 3 because 0 now has the key "k-new", 1 fails and 2 is deleted. Ten documents
        // leave 7 rows and "k-new", 8 in all; 2500 leave 2497 less 24 failing ones and "k-new",
        // 2474 in all.
        for (int i = 3; i < count; ++i) {
            if (i % 100 != 1)
                expected.push_back("k" + std::to_string(i % 7) + "=\"" + std::to_string(i) + "\"");
        }
        std::sort(expected.begin(), expected.end());
        {
            wntest::LogCapture log;
            EXPECT_EQ(sortedRows(database->resultForView("numbers", false)), expected);
            EXPECT_TRUE(log.contains("mapping document " + idOf(1) + " failed (map failed)"));
        }
        const std::string path = viewFile(database);
        EXPECT_EQ(indexCount(path), 2);
        EXPECT_EQ(countInFile(path, "SELECT COUNT(*) FROM emitted_values"),
                  static_cast<int64_t>(expected.size()));

        // The next pass replaces the rows of a document already indexed.
        changed = database->documentWithID(idOf(3)).value();
        // Only the key changes, so the value stays 3. One row goes and one comes, which is why the
        // total in the file below is the same as before.
        changed["keys"] = {"k-later"};
        ASSERT_TRUE(database->updateDocument(changed));
        auto later = database->resultForView("numbers", std::string("k-later"),
                                             std::string("k-later"), false);
        EXPECT_EQ(sortedRows(later), std::vector<std::string>{"k-later=\"3\""});
        EXPECT_EQ(countInFile(path, "SELECT COUNT(*) FROM emitted_values"),
                  static_cast<int64_t>(expected.size()));
        platform::mainQueue().drain();
    }
}

// A large first pass that cannot be stored (see
// APassThatCannotBeStoredStaysPending) leaves the file as it was, indexes
// included, and the next query stores it.
TEST_F(ODBPersistentFirstPassTest, AFailedLargePassLeavesTheFileAsItWas) {
    const std::pair<const char*, const char*> cases[] = {
        {"commit refused", "BEGIN; SELECT COUNT(*) FROM emitted_values;"},
        {"writes refused", "BEGIN IMMEDIATE"},
    };
    // Numbers the databases, so the second case does not open the file the first one filled.
    int n = 0;
    for (const auto& [what, hold] : cases) {
        SCOPED_TRACE(what);
        auto database = makeDatabase("failed" + std::to_string(n++));
        ASSERT_TRUE(database);
        auto documents = numbered(1500);
        // Without failing documents each of the 1500 gives exactly one row, which makes the counts
        // below exact.
        for (auto& doc : documents) doc.erase("fail");
        ASSERT_TRUE(database->updateDocuments(documents));
        const std::string path = viewFile(database);
        {
            ODBSQLiteConnection other;
            ASSERT_EQ(other.open(path), kODBSQLiteOK);
            ASSERT_EQ(other.exec(hold), kODBSQLiteOK);
            wntest::LogCapture log;
            database->resultForView("numbers", false);
            EXPECT_TRUE(log.contains("the rows of 1500 document(s) were not stored"));
            other.exec("ROLLBACK");
        }
        EXPECT_EQ(indexCount(path), 2);
        EXPECT_EQ(countInFile(path, "SELECT COUNT(*) FROM emitted_values"), 0);
        // Every document is still pending, so the next query has the whole pass to do again.
        EXPECT_EQ(database->viewWithName("numbers")->updatedDocumentIDs().size(), 1500u);

        auto reduced = database->resultForView("numbers", true);
        ASSERT_TRUE(reduced);
        ASSERT_EQ(reduced->size(), 7u);
        // 1500 = 7 * 214 + 2, so k0 and k1 have 215 rows and the other five keys 214. The lower
        // bound holds for all seven.
        for (const auto& row : *reduced) EXPECT_GE(row.value().get<int>(), 214) << row.key();
        EXPECT_EQ(countInFile(path, "SELECT COUNT(*) FROM emitted_values"), 1500);
        EXPECT_EQ(indexCount(path), 2);
        platform::mainQueue().drain();
    }
}

// ---- Files that cannot be written ----

TEST(ODBPersistentFailures, FileThatCannotBeOpened) {
    wntest::TempDir dir;
    wntest::writeFile(dir.file("plain-file"), "not a folder");
    struct Case {
        const char* what;
        std::string baseDir;
    };
    // Three different reasons for the same outcome: a path component that is a file, a folder that
    // does not exist, and a file system in which no file can be created, whoever runs the test.
    const Case cases[] = {
        {"below a regular file", dir.file("plain-file")},
        {"missing folder", dir.file("missing")},
        {"inside /proc", "/proc/self"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wntest::LogCapture log;
        EXPECT_FALSE(ODBPersistentDatabase::databaseWithName("songs", c.baseDir + "/songs.sqlite"));
        ODBPersistentContext context;
        context.setBaseDir(c.baseDir);
        // The context passes the failure on and does not list the name, so no database is left
        // registered without a file.
        EXPECT_FALSE(context.insertDatabaseWithName("songs"));
        EXPECT_TRUE(context.databaseNames().empty());
        EXPECT_FALSE(log.lines().empty());
    }
}

// Lets the process write no file beyond its current size (a full disk, as
// root too): file growth fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
  public:
    // RLIMIT_FSIZE bounds the absolute size of each file the process writes, not the amount added.
    // A caller passes the present size of the file it wants to keep from growing.
    explicit FileSizeLimit(rlim_t bytes) {
        // Comes before the limit, because the default action of SIGXFSZ would end the test process
        // at the first refused write.
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        // Only the soft limit is lowered. The hard one stays, so the destructor can raise the soft
        // limit again without special rights.
        limit.rlim_cur = bytes;
        active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        // Undone in reverse: the limit goes first, so that the signal cannot be raised while its
        // old action is back in force.
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldHandler_);
    }
    bool active() const { return active_; }

  private:
    rlimit old_{};
    sighandler_t oldHandler_;
    bool active_ = false;
};

TEST(ODBPersistentFailures, WritesThatFailAreReportedAndChangeNothing) {
    wntest::TempDir dir;
    auto db = ODBPersistentDatabase::databaseWithName("full", dir.file("full.sqlite"));
    ASSERT_TRUE(db);
    db->addViewWithName(
        "by_n",
        [](ODBView& v, const json& doc) { v.emitValue(doc["_id"], doc["_id"].get<std::string>()); },
        ODBView::standardReduceBlock());
    const std::string big(64 * 1024, 'x');  // needs new pages: the file must grow
    // Kept as returned, to be compared later with what the database still holds after the failed
    // writes.
    auto kept = db->updateDocument(json{{"_id", "kept"}, {"big", big}});
    ASSERT_TRUE(kept);
    // Indexes "kept" while there is still room, so the query under the limit has nothing new to
    // store.
    ASSERT_EQ(db->resultForView("by_n", false)->size(), 1u);
    NotificationCounter notifications(db);
    // The notification of the first write is counted although the counter was made after that
    // write. It is the baseline for the total of 2 expected at the end.
    ASSERT_EQ(notifications.settle(), 1);
    {
        wntest::LogCapture log;
        FileSizeLimit limit(fs::file_size(dir.file("full.sqlite")));
        // Without the limit the writes below would succeed, so a limit that could not be set ends
        // the test here.
        ASSERT_TRUE(limit.active());

        // A single write: no document, no change-log entry, no view
        // message, no notification.
        ODBError error;
        EXPECT_FALSE(db->updateDocument(json{{"_id", "lost"}, {"big", big}}, &error));
        // A write that could not be stored is reported with the same code as a conflict, so the
        // code alone does not tell the two apart.
        EXPECT_EQ(error.code, kDocumentUpdateConflictError);
        EXPECT_TRUE(log.contains(
            "sqlite3_prepare_v2 failed in insertDocument:postChangeNotification:, error:"));

        // A bulk write whose commit fails: nothing of it counts.
        std::vector<json> bulk;
        for (int i = 0; i < 3; ++i)
            bulk.push_back(json{{"_id", "bulk" + std::to_string(i)}, {"big", big}});
        // Cleared, so that the code checked next is known to come from the bulk write and not from
        // the single one before it.
        error = ODBError{};
        EXPECT_FALSE(db->updateDocuments(bulk, &error));
        EXPECT_EQ(error.code, kDocumentUpdateConflictError);

        // A deletion that cannot be stored leaves the document in place.
        EXPECT_FALSE(db->deleteDocument(*kept, &error));
        // Compares the whole document with the version returned at the start, including its
        // "_rev".
        EXPECT_EQ(db->documentWithID("kept"), kept);

        // Sequence number and change log still stand where the first write left them: 1 and
        // "kept".
        EXPECT_EQ(db->currentChangeSequenceNumber(), 1u);
        EXPECT_EQ(db->changeLog(), std::vector<std::string>{"kept"});
        EXPECT_FALSE(db->documentWithID("lost"));
        EXPECT_FALSE(db->documentWithID("bulk0"));
        auto rows = db->resultForView("by_n", false);
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->size(), 1u);
    }
    // Only the bulk write's one notification.
    EXPECT_EQ(notifications.settle(), 2);

    // Room again: the same database goes on working.
    auto again = db->updateDocument(json{{"_id", "later"}, {"big", big}});
    ASSERT_TRUE(again);
    EXPECT_EQ(db->documentWithID("later"), again);
    // "kept" and "later" are the only rows. None of the refused documents turns up late, now that
    // there is room.
    EXPECT_EQ(db->resultForView("by_n", false)->size(), 2u);
    EXPECT_EQ(db->allKeys().size(), 2u);
    platform::mainQueue().drain();
}

// ---- The context ----

TEST(ODBPersistentContext, FilesInTheBaseFolder) {
    wntest::TempDir dir;
    ODBPersistentContext context;
    // A new context has no base folder until one is set.
    EXPECT_FALSE(context.baseDir());
    context.setBaseDir(dir.path());
    EXPECT_EQ(context.baseDir(), dir.path());
    ASSERT_TRUE(context.insertDatabaseWithName("wavenest-merge"));
    auto db = std::dynamic_pointer_cast<ODBPersistentDatabase>(
        context.localDatabaseWithName("wavenest-merge"));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->databasePath(), dir.file("wavenest-merge.sqlite"));
    EXPECT_TRUE(fs::is_regular_file(dir.file("wavenest-merge-_all_docs.sqlite")));
    // The name is taken, so a second insertion is refused and the existing database stays.
    EXPECT_FALSE(context.insertDatabaseWithName("wavenest-merge"));

    // Names that would put the file elsewhere are refused.
    for (const char* name : {"../escape", "a/b", "..", ""}) {
        SCOPED_TRACE(name);
        wntest::LogCapture log;
        EXPECT_FALSE(context.insertDatabaseWithName(name));
        EXPECT_TRUE(log.contains("not a plain file name"));
    }
    // For "../escape" the file would have been made one level above the base folder, so that is
    // where its absence is checked.
    EXPECT_FALSE(fs::exists(fs::path(dir.path()).parent_path() / "escape.sqlite"));
    // The refused second insertion and the four refused names left no entry in the list.
    EXPECT_EQ(context.databaseNames(), std::vector<std::string>{"wavenest-merge"});
}

}  // namespace
