/*
 * Checks how a song becomes the proxy dictionary that instances exchange and how it is read back,
 * including from dictionaries with values of the wrong type, and how two songs are ordered. Songs
 * are built through setters or from JSON, and the round trips compare the dictionaries before and
 * after, not the objects. The cases share no state.
 */
#include "app/Song.h"

#include <gtest/gtest.h>

namespace {

TEST(Song, ProxyDictionaryUsesLowercaseTitleWhenSet) {
    auto s = Song::song();
    s->setArtist("ABBA");
    s->setAlbum("Arrival");
    s->setTitle("Dancing Queen");
    EXPECT_EQ(
        s->proxyDictionary(),
        (nlohmann::json{{"artist", "abba"}, {"album", "arrival"}, {"title", "dancing queen"}}));
    // The value set here takes precedence over the lowercase form derived from the title "Dancing
    // Queen".
    s->setLowercaseTitle("something else");
    EXPECT_EQ(s->proxyDictionary()["title"], "something else");
}

TEST(Song, AlbumProxyHasTwoMembersAndRoundTrips) {
    auto album = Song::song();
    album->setArtist("Ärzte");
    album->setAlbum("Jazz ist anders");
    auto wire = album->proxyDictionary();
    // Without a title the key is left out rather than sent as null, and "Ä" turning into "ä" shows
    // that lowercasing reaches beyond ASCII.
    EXPECT_EQ(wire, (nlohmann::json{{"artist", "ärzte"}, {"album", "jazz ist anders"}}));
    EXPECT_EQ(Song::songWithDictionary(wire)->proxyDictionary(), wire);

    auto one = Song::song();
    one->setArtist("A");
    one->setAlbum("B");
    one->setTitle("C");
    EXPECT_EQ(Song::songWithDictionary(one->proxyDictionary())->proxyDictionary(),
              one->proxyDictionary());
}

TEST(Song, DocumentFieldsAndWrongTypesFromPeers) {
    auto s = Song::songWithDictionary({{"title", "T"},
                                       {"path", "/m/t.mp3"},
                                       {"album", 42},      // wrong type: missing
                                       {"artist", {"x"}},  // wrong type: missing
                                       {"year", -3},       // negative: 0
                                       {"index", 7.0},
                                       {"serviceID", "S"},
                                       {"_id", "ID"}});
    EXPECT_EQ(s->title(), "T");
    EXPECT_EQ(s->path(), "/m/t.mp3");
    EXPECT_EQ(s->album(), std::nullopt);
    EXPECT_EQ(s->artist(), std::nullopt);
    EXPECT_EQ(s->year(), 0u);
    // The index arrives as the floating-point number 7.0 and is still accepted as 7.
    EXPECT_EQ(s->index(), 7u);
    EXPECT_EQ(s->serviceID(), "S");
    EXPECT_EQ(s->songID(), "ID");
    EXPECT_EQ(Song::songWithDictionary(nlohmann::json::object())->year(), 0u);
    // A missing field is tolerated, but a dictionary that is not a JSON object is refused with an
    // exception.
    EXPECT_THROW(Song::songWithDictionary(nlohmann::json::array()), std::logic_error);
}

TEST(Song, SortOrder) {
    auto make = [](const char* artist, const char* album, uint64_t index, const char* title) {
        auto s = Song::song();
        s->setArtist(artist);
        s->setAlbum(album);
        s->setIndex(index);
        s->setTitle(title);
        return s;
    };
    struct Case {
        std::shared_ptr<Song> a, b;
        int expected;
    };
    const Case cases[] = {
        {make("abba", "x", 2, "z"), make("ABBA", "x", 10, "a"), -1},  // track 2 before 10
        {make("abba", "x", 3, "b"), make("ABBA", "X", 3, "A"), 1},    // then title
        {make("abba", "x", 3, "b"), make("ABBA", "X", 3, "B"), 0},
        {make("b", "a", 1, "a"), make("a", "z", 9, "z"), 1},  // artist first
    };
    for (const auto& c : cases) {
        int r = c.a->compareSongByArtistAlbumAndIndex(*c.b);
        // Reduces the result to its sign, as its size is of no interest: 5 gives 1 - 0 = 1, and -5
        // gives 0 - 1 = -1.
        EXPECT_EQ((r > 0) - (r < 0), c.expected);
    }
}

}  // namespace
