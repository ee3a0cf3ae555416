/*
 * Checks the artist, album and song queries of WNDataRetriever against a merge database that each
 * test fills itself. SetUp builds the database from a store factory, adds the merge views and
 * hands it to the retriever; after that, add() writes documents and the queries read them back.
 * Artist and album lists return lower-cased names, while songs and the realName calls return the
 * spelling that was stored. The parameterised tests run once per store, so an expectation must
 * hold in each of them.
 */
#include "app/WNDataRetriever.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "OrvelDB/ODBLocalDatabase.h"
#include "OrvelDB/ODBStores.h"
#include "app/WNLibraryViews.h"
#include "support/TestSupport.h"

namespace {

class WNDataRetrieverTest : public ::testing::TestWithParam<ODBStore> {
  protected:
    ODBStoreFactory stores_{GetParam()};  // outlives the context below

    void SetUp() override {
        context_ = stores_.makeContext();
        // The database has to be created before it can be fetched by name, and the views must be
        // in place before a query relies on them.
        ASSERT_TRUE(context_->insertDatabaseWithName(kWNMergeDatabaseName));
        merge_ = context_->localDatabaseWithName(kWNMergeDatabaseName);
        WNLibraryViews::addMergeViews(*merge_);
        retriever_.setLocalMergeDatabase(merge_);
    }

    // Stores one song document and returns its _id, or an empty string after marking the test
    // failed. The path is made from the title, so "dancing queen" gets "/m/dancing queen.mp3".
    std::string add(const char* artist, const char* album, const char* title, int index,
                    const char* serviceID = "SELF") {
        nlohmann::json doc = {{"title", title},
                              {"album", album},
                              {"artist", artist},
                              {"path", std::string("/m/") + title + ".mp3"},
                              {"serviceID", serviceID}};
        // An index of 0 means the document gets no index member at all.
        if (index) doc["index"] = index;
        auto stored = merge_->updateDocument(doc);
        EXPECT_TRUE(stored.has_value());
        return stored ? (*stored)["_id"].get<std::string>() : "";
    }

    static std::vector<std::string> titles(const WNDataRetriever::SongList& songs) {
        std::vector<std::string> out;
        // The placeholder keeps a song without a title distinct from one whose title is empty.
        for (const auto& s : songs) out.push_back(s->title().value_or("<none>"));
        return out;
    }

    std::unique_ptr<ODBLocalContext> context_;
    std::shared_ptr<ODBLocalDatabase> merge_;
    WNDataRetriever retriever_;
};

TEST_P(WNDataRetrieverTest, ArtistsAlbumsAndSongsInOrder) {
    add("ABBA", "Arrival", "Money, Money, Money", 10);
    add("ABBA", "Arrival", "Dancing Queen", 2);
    add("ABBA", "Arrival", "My Love, My Life", 2);
    add("abba", "Waterloo", "Waterloo", 1);
    add("Ärzte", "Élan", "Zu spät", 1);
    add("Zappa", "Über", "Ölig", 1);
    add("Zappa", "zzzz", "Late", 1);

    // "ABBA" and "abba" fall together into one lower-cased name, and "ärzte" comes after "zappa"
    // because the accented letter sorts behind z.
    EXPECT_EQ(retriever_.artistNames(), (std::vector<std::string>{"abba", "zappa", "ärzte"}));
    EXPECT_EQ(retriever_.albumNamesForArtistName("abba"),
              (std::vector<std::string>{"arrival", "waterloo"}));
    // Names past "z" stay inside the prefix ranges.
    EXPECT_EQ(retriever_.albumNamesForArtistName("zappa"),
              (std::vector<std::string>{"zzzz", "über"}));
    EXPECT_EQ(retriever_.albumNamesForArtistName("ärzte"), (std::vector<std::string>{"élan"}));

    // Songs of an album go by index and then by title: the two songs with index 2 come first in
    // title order, then index 10. Compared as text, "10" would have come before "2".
    EXPECT_EQ(
        titles(retriever_.songProxiesForArtistName("ABBA", std::string("Arrival"))),
        (std::vector<std::string>{"Dancing Queen", "My Love, My Life", "Money, Money, Money"}));
    // Without an album the whole artist is listed, album by album, so "Late" from "zzzz" comes
    // before "Ölig" from "Über" although both have index 1.
    EXPECT_EQ(titles(retriever_.songProxiesForArtistName("Zappa", std::nullopt)),
              (std::vector<std::string>{"Late", "Ölig"}));
    EXPECT_EQ(titles(retriever_.songProxiesForArtistName("ärzte", std::nullopt)),
              (std::vector<std::string>{"Zu spät"}));
}

TEST_P(WNDataRetrieverTest, CopiesRealNamesAndPreferredCopy) {
    // The peer's copy goes in first, so picking the own copy later cannot be a result of insertion
    // order.
    add("ABBA", "Arrival", "Dancing Queen", 2, "PEER");
    // Rows of one key have no set order, so every copy spells the artist and
    // album alike: the real names are then certain.
    std::string own = add("ABBA", "Arrival", "dancing queen", 2, "SELF");
    add("ABBA", "Arrival", "Tiger", 3, "PEER");

    auto proxies = retriever_.songProxiesForArtistName("abba", std::string("arrival"));
    ASSERT_EQ(proxies.size(), 2u) << "two copies of one song are listed once";

    auto song = Song::song();
    song->setArtist("ABBA");
    song->setAlbum("Arrival");
    song->setTitle("Dancing Queen");
    // Unlike the list above, this returns both copies. The titles differ in case, so the match has
    // to ignore it.
    EXPECT_EQ(retriever_.retrieveSongsForProxy(*song).size(), 2u);
    // Of the two copies, the one whose serviceID equals the second argument is chosen.
    auto chosen = retriever_.concreteSongForSongProxy(*song, "SELF");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->songID(), own);

    auto album = Song::song();
    album->setArtist("abba");
    album->setAlbum("arrival");
    // With no title set, the proxy matches the album's three documents, the duplicate included.
    EXPECT_EQ(retriever_.retrieveSongsForProxy(*album).size(), 3u) << "a whole album";

    EXPECT_EQ(retriever_.realNameForArtistName("abba"), "ABBA");
    EXPECT_EQ(retriever_.realNameForAlbumName("arrival", "abba"), "Arrival");
    EXPECT_EQ(retriever_.realNameForArtistName("nobody"), std::nullopt);
    EXPECT_EQ(retriever_.retrieveSongWithID(own)->path(), "/m/dancing queen.mp3");
    EXPECT_EQ(retriever_.retrieveSongWithID("missing"), nullptr);

    auto missing = Song::song();
    missing->setArtist("x");
    missing->setAlbum("y");
    missing->setTitle("z");
    EXPECT_EQ(retriever_.concreteSongForSongProxy(*missing, "SELF"), nullptr);
}

TEST_P(WNDataRetrieverTest, NamesThatFoldAlikeStayApart) {
    // "straße" and "strasse" are equal under case folding, which orders the
    // in-memory views; each album keeps its own songs and its own name.
    add("Band", "Straße", "Eins", 1);
    add("Band", "Strasse", "Zwei", 1);
    auto albums = retriever_.albumNamesForArtistName("band");
    // Sorted here because the views may treat the two names as equal, which leaves their order to
    // the store.
    std::sort(albums.begin(), albums.end());
    EXPECT_EQ(albums, (std::vector<std::string>{"strasse", "straße"}));
    EXPECT_EQ(titles(retriever_.songProxiesForArtistName("band", std::string("Straße"))),
              (std::vector<std::string>{"Eins"}));
    EXPECT_EQ(titles(retriever_.songProxiesForArtistName("band", std::string("Strasse"))),
              (std::vector<std::string>{"Zwei"}));
    for (const char* album : {"Straße", "Strasse"}) {
        auto proxy = Song::song();
        proxy->setArtist("band");
        proxy->setAlbum(album);
        auto copies = retriever_.retrieveSongsForProxy(*proxy);
        ASSERT_EQ(copies.size(), 1u) << album;
        // Matching by folded name alone would return two songs here or the wrong album's spelling.
        EXPECT_EQ(copies[0]->album(), album);
        EXPECT_EQ(retriever_.realNameForAlbumName(album, "band"), album);
    }
}

TEST_P(WNDataRetrieverTest, RandomSongAndEmptyDatabase) {
    EXPECT_TRUE(retriever_.artistNames().empty());
    EXPECT_EQ(retriever_.randomSongProxy(), nullptr);
    // With a single song stored, the random choice has one possible result and can be checked
    // exactly.
    add("Solo", "One", "Only", 1);
    auto proxy = retriever_.randomSongProxy();
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->proxyDictionary(),
              (nlohmann::json{{"artist", "solo"}, {"album", "one"}, {"title", "only"}}));
}

TEST_P(WNDataRetrieverTest, DeletedDocumentsAndPeerDocumentsOfWrongTypes) {
    std::string id = add("A", "B", "C", 1);
    auto doc = merge_->documentWithID(id);
    // After this, "a" must be gone from the artist list, which the first check below confirms
    // together with the fallback name.
    ASSERT_TRUE(merge_->deleteDocument(*doc));
    // A peer's document with members of the wrong type is keyed under the
    // fallbacks and never crashes the readers.
    ASSERT_TRUE(merge_->updateDocument({{"artist", 7},
                                        {"album", {1, 2}},
                                        {"title", nullptr},
                                        {"path", "/x"},
                                        {"serviceID", "PEER"}}));
    EXPECT_EQ(retriever_.artistNames(), (std::vector<std::string>{"unknown artist"}));
    auto proxies = retriever_.songProxiesForArtistName("unknown artist", std::nullopt);
    ASSERT_EQ(proxies.size(), 1u);
    EXPECT_EQ(proxies[0]->proxyDictionary()["album"], "unknown album");
    // Artist and album have fallback names to be grouped under, but a title that is not a string
    // simply counts as absent.
    EXPECT_EQ(proxies[0]->title(), std::nullopt);
}

// Without a database, artistNames() throws, while the random pick and the real name lookup answer
// with null or an empty optional. Callers of the latter two cannot tell this from an empty
// library.
TEST(WNDataRetriever, MissingDatabaseIsAProgrammingErrorForTheListQueries) {
    WNDataRetriever r;
    EXPECT_THROW(r.artistNames(), std::logic_error);
    EXPECT_EQ(r.randomSongProxy(), nullptr);
    EXPECT_EQ(r.realNameForArtistName("a"), std::nullopt);
}

// Creates the parameterised tests for the stores from allStores() and uses storeName to label them
// in the test names.
INSTANTIATE_TEST_SUITE_P(Stores, WNDataRetrieverTest, allStores(), storeName);

}  // namespace
