/*
 * Feeds XML strings to KRReleaseParser and compares the records it collects, flattened to one line
 * each, with the expected lines. Beyond ordinary feeds, it covers refused document types and
 * entities, CDATA that arrives in pieces, and the caps on document size and release count. The
 * parser is mostly driven through parse(), after which its error and releases are read; one test
 * calls the event methods directly. The last tests check the number made from a system version and
 * the date forms KRDate accepts.
 */
#include "VEDeduver/KRReleaseParser.h"

#include <gtest/gtest.h>

#include <chrono>

#include "VEDeduver/KRDate.h"

namespace {

// One line per release: every field the feed can set.
std::string summary(const KRRelease& r) {
    // These five parts are printed even when empty or false, while the ones below appear only when
    // set. An expected line without "|url=" therefore asserts that no link was stored.
    std::string s = r.title + "|v=" + r.versionString + "|b=" + r.bundleVersion +
                    "|beta=" + (r.isBeta ? "1" : "0") + "|web=" + (r.showOnWebsite ? "1" : "0");
    if (!r.releaseNotes.empty()) s += "|notes=" + r.releaseNotes;
    if (!r.updateConditions.empty()) s += "|cond=" + r.updateConditions;
    if (r.fileURL) s += "|url=" + *r.fileURL;
    // Shows only that a date was recognised; the KRDate test checks the values.
    if (r.date) s += "|date";
    if (!r.minSystemVersion.empty()) {
        // Joins the parts with dots, none before the first: 10, 6, 8 gives "10.6.8".
        s += "|min=";
        for (size_t i = 0; i < r.minSystemVersion.size(); ++i)
            s += (i ? "." : "") + std::to_string(r.minSystemVersion[i]);
    }
    return s;
}

// When complete is false, releases can still hold what was read before the error.
struct ParseResult {
    std::vector<std::string> releases;
    bool complete;
    std::string error;
};

ParseResult parse(const std::string& document, size_t chunkSize = 0) {
    KRReleaseParser parser(document);
    parser.setChunkSizeForTesting(chunkSize);
    // Has to run before error() and parsedReleases() are read, as it is what fills them.
    bool complete = parser.parse();
    ParseResult out{{}, complete, parser.error()};
    for (const auto& r : parser.parsedReleases()) out.releases.push_back(summary(*r));
    return out;
}

const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

struct FeedCase {
    const char* name;
    std::string document;
    std::vector<std::string> releases;
    // True by default, so only the cases that must fail spell it out.
    bool complete = true;
};

TEST(KRReleaseParser, FeedsGiveTheirRecords) {
    // A title is the application name, a space and the version, with the build in parentheses if
    // there is one. If AppName comes after the releases, the title starts with the bare space, as
    // in " 1.2". A Release element gives a record even outside Releases or when it is cut off by
    // an error, but its values then stay empty. A well-formed document without releases still
    // parses as complete; the controller's test expects "no release" for such a feed.
    const FeedCase cases[] = {
        {"name before the releases, title with and without build",
         kHead + "<feed><AppName>Player</AppName><Releases>"
                 "<Release><Version>1.2</Version><BundleVersion>120</BundleVersion></Release>"
                 "<Release><Version>1.1</Version></Release></Releases></feed>",
         {"Player 1.2 (120)|v=1.2|b=120|beta=0|web=0", "Player 1.1|v=1.1|b=|beta=0|web=0"}},
        {"name after the releases",
         "<f><Releases><Release><Version>1.2</Version></Release></Releases>"
         "<AppName>Player</AppName></f>",
         {" 1.2|v=1.2|b=|beta=0|web=0"}},
        {"only the exact YES marks a beta",
         "<f><Releases><Release><Version>a</Version><IsBeta>YES</IsBeta>"
         "<ShowOnWebsite>YES</ShowOnWebsite></Release>"
         "<Release><Version>b</Version><IsBeta>yes</IsBeta></Release>"
         "<Release><Version>c</Version><IsBeta> YES</IsBeta><ShowOnWebsite>NO</ShowOnWebsite>"
         "</Release></Releases></f>",
         {" a|v=a|b=|beta=1|web=1", " b|v=b|b=|beta=0|web=0", " c|v=c|b=|beta=0|web=0"}},
        {"CDATA sets the notes, plain text does not, a later section replaces",
         "<f><Releases><Release><Version>1</Version><Changes>plain</Changes>"
         "<UpdateConditions><![CDATA[<b>c</b>]]></UpdateConditions></Release>"
         "<Release><Version>2</Version><Changes><![CDATA[<p>old</p>]]> "
         "<![CDATA[<p>new</p>]]></Changes></Release></Releases></f>",
         {" 1|v=1|b=|beta=0|web=0|cond=<b>c</b>", " 2|v=2|b=|beta=0|web=0|notes=<p>new</p>"}},
        {"release values outside the releases are ignored",
         "<f><Release><Version>9</Version></Release><Releases><Release>"
         "<Version>1</Version></Release></Releases><Version>8</Version></f>",
         {" |v=|b=|beta=0|web=0", " 1|v=1|b=|beta=0|web=0"}},
        {"names match exactly; attributes and namespaces play no part",
         "<f xmlns:x=\"urn:x\"><Releases><x:Release><Version>1</Version></x:Release>"
         "<Release id=\"7\"><version>2</version><Version lang=\"en\">3</Version></Release>"
         "</Releases></f>",
         {" 3|v=3|b=|beta=0|web=0"}},
        {"download links: http(s) with a host only",
         "<f><Releases><Release><Version>1</Version>"
         "<DownloadLink>https://example.org/W-1.tar.gz</DownloadLink></Release>"
         "<Release><Version>2</Version><DownloadLink>file:///etc/passwd</DownloadLink></Release>"
         "<Release><Version>3</Version><DownloadLink>not a link</DownloadLink></Release>"
         "<Release><Version>4</Version><DownloadLink>http:///x</DownloadLink></Release>"
         "</Releases></f>",
         {" 1|v=1|b=|beta=0|web=0|url=https://example.org/W-1.tar.gz", " 2|v=2|b=|beta=0|web=0",
          " 3|v=3|b=|beta=0|web=0", " 4|v=4|b=|beta=0|web=0"}},
        {"dates and system versions",
         "<f><Releases><Release><Version>1</Version><Date>May 3, 2011</Date>"
         "<MinSystemVersion>10.6.8</MinSystemVersion></Release>"
         "<Release><Version>2</Version><Date>someday</Date></Release></Releases></f>",
         {" 1|v=1|b=|beta=0|web=0|date|min=10.6.8", " 2|v=2|b=|beta=0|web=0"}},
        {"malformed XML keeps the releases before the error",
         "<f><Releases><Release><Version>1</Version></Release><Release><Version>2</Oops>",
         {" 1|v=1|b=|beta=0|web=0", " |v=|b=|beta=0|web=0"},
         false},
        {"releases without a release", "<f><AppName>P</AppName><Releases></Releases></f>", {}},
        {"an RSS feed is not a release feed",
         kHead + "<rss version=\"2.0\"><channel><title>P</title><item><title>1.2</title>"
                 "<enclosure url=\"http://example.org/P.tar.gz\" length=\"1\" "
                 "type=\"application/x-tar\"/></item></channel></rss>",
         {}},
        {"not XML at all", "{\"releases\": [1, 2]}", {}, false},
        {"empty", "", {}, false},
    };
    for (const auto& c : cases) {
        auto got = parse(c.document);
        // Compared for failing documents too: the malformed feed must still give the finished
        // release and the unfinished one after it.
        EXPECT_EQ(got.releases, c.releases) << c.name;
        EXPECT_EQ(got.complete, c.complete) << c.name << ": " << got.error;
    }
}

TEST(KRReleaseParser, EntitiesAndDocumentTypesAreRefused) {
    // In the first case a is 10 characters, b is ten of a, c ten of b and d eight of c, so "&d;"
    // would grow to 8,000 characters. The external DTD case uses no entity and has a plain version
    // "1", yet that must stay unset as well, which means the document type itself stops the parse
    // before any value is stored.
    const std::pair<const char*, std::string> cases[] = {
        {"entity expansion",
         "<!DOCTYPE f [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
         "<f><Releases><Release><Version>&d;</Version></Release></Releases></f>"},
        {"external entity",
         "<!DOCTYPE f [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
         "<f><Releases><Release><Version>&x;</Version></Release></Releases></f>"},
        {"external DTD",
         "<!DOCTYPE f SYSTEM \"http://127.0.0.1:9/feed.dtd\">"
         "<f><Releases><Release><Version>1</Version></Release></Releases></f>"},
        {"undeclared entity",
         "<f><Releases><Release><Version>&x;</Version></Release></Releases></f>"},
    };
    for (const auto& [name, document] : cases) {
        KRReleaseParser parser(document);
        EXPECT_FALSE(parser.parse()) << name;
        EXPECT_FALSE(parser.error().empty()) << name;
        for (const auto& r : parser.parsedReleases())
            EXPECT_EQ(r->versionString, "") << name << ": an entity was expanded";
    }
}

TEST(KRReleaseParser, ACDATASectionInPiecesIsOneSection) {
    // The events as libxml2 delivers a section cut by its input buffer.
    KRReleaseParser events("");
    // Releases has to be opened first, because values outside it are ignored. The two cdataFound
    // calls have nothing between them and so count as one section, whose pieces are joined. In the
    // feed cases above, a space separates two sections and the later one replaces the earlier.
    events.elementStarted("Releases");
    events.elementStarted("Release");
    events.elementStarted("Changes");
    events.cdataFound("<p>first half, ");
    events.cdataFound("second half</p>");
    events.elementEnded("Changes");
    // Release is still open here: the notes must be in the record by the end of Changes.
    ASSERT_TRUE(events.lastRelease());
    EXPECT_EQ(events.lastRelease()->releaseNotes, "<p>first half, second half</p>");

    // A 100 KB section fed to libxml2 in 4 KB pieces.
    std::string notes;
    // The running number makes each item different, so a lost, repeated or swapped piece changes
    // the text.
    for (int i = 0; notes.size() < 100000; ++i)
        notes += "<li>change " + std::to_string(i) + "</li>";
    std::string document = "<f><Releases><Release><Version>1</Version><Changes><![CDATA[" + notes +
                           "]]></Changes></Release></Releases></f>";
    // At 4096 bytes the section is spread over about 25 pieces; at 1 MiB the whole document fits
    // in one.
    for (size_t chunk : {size_t(4096), size_t(1) << 20}) {
        KRReleaseParser parser(document);
        parser.setChunkSizeForTesting(chunk);
        ASSERT_TRUE(parser.parse()) << parser.error();
        ASSERT_EQ(parser.parsedReleases().size(), 1u);
        EXPECT_EQ(parser.parsedReleases()[0]->releaseNotes, notes) << "chunk " << chunk;
    }
}

TEST(KRReleaseParser, CapsOnSizeAndReleases) {
    // The release stands ahead of the padding and the XML is well formed, so an empty list shows
    // that an oversized document is refused whole, unlike a malformed one, which keeps what came
    // before the error.
    std::string big = "<f><Releases><Release><Version>1</Version></Release></Releases><pad>" +
                      std::string(50u << 20, 'x') + "</pad></f>";
    KRReleaseParser huge(big);
    EXPECT_FALSE(huge.parse());
    EXPECT_TRUE(huge.parsedReleases().empty());

    std::string many = "<f><Releases>";
    // The <= makes one release more than the cap. The parse then fails, but the releases up to the
    // cap are kept.
    for (size_t i = 0; i <= KRReleaseParser::kMaxReleases; ++i)
        many += "<Release><Version>" + std::to_string(i) + "</Version></Release>";
    many += "</Releases></f>";
    KRReleaseParser parser(many);
    EXPECT_FALSE(parser.parse());
    EXPECT_EQ(parser.parsedReleases().size(), KRReleaseParser::kMaxReleases);
}

TEST(KRReleaseParser, SystemVersionNumberRuleIsKept) {
    // The first dot is the decimal point and later dots are dropped: "10.6.8" becomes 10.68 and
    // "10.4.11" becomes 10.411. The results do not sort like versions, since "10.10" becomes 10.1
    // and falls below 10.6. Leading spaces are skipped, while text that is empty or starts with a
    // dot gives 0.
    const std::pair<const char*, double> cases[] = {
        {"10.6", 10.6}, {"10.6.8", 10.68}, {"10.4.11", 10.411}, {"10.10", 10.1},
        {"10", 10},     {"", 0},           {".5", 0},           {"  10.5", 10.5},
    };
    for (const auto& [text, value] : cases)
        EXPECT_DOUBLE_EQ(KRReleaseParser::systemVersionFloatFromString(text), value) << text;
}

TEST(KRDate, AcceptedFormsAndRefusals) {
    using namespace std::chrono;
    const int64_t noon = 1304424000;  // 2011-05-03 12:00:00 UTC
    // A date without a time means midnight UTC, 43,200 seconds before noon.
    const int64_t midnight = 1304380800;
    // Offsets are taken off to reach UTC: 14:00 at +0200 and 07:00 at -05:00 are both 12:00. Month
    // names match in either case, and the comma after the day is optional.
    const std::pair<const char*, int64_t> accepted[] = {
        {"2011-05-03 12:00:00 +0000", noon},
        {"2011-05-03 14:00:00 +0200", noon},
        {"2011-05-03T12:00:00Z", noon},
        {"2011-05-03T07:00:00-05:00", noon},
        {"Tue, 03 May 2011 12:00:00 +0000", noon},
        {"Tue, 03 May 2011 12:00:00 GMT", noon},
        {"May 3, 2011", midnight},
        {"3 May 2011", midnight},
        {"may 3 2011", midnight},
        {"2011-05-03", midnight},
        {"September 3, 2011", 1315008000},
    };
    for (const auto& [text, seconds] : accepted) {
        auto date = KRDate::dateFromString(text);
        ASSERT_TRUE(date) << text;
        // The type is written in full because the loop's own variable named seconds hides the one
        // from std::chrono.
        EXPECT_EQ(duration_cast<std::chrono::seconds>(date->time_since_epoch()).count(), seconds)
            << text;
    }
    // Days, months and hours out of range are refused rather than carried over, so "2011-02-30"
    // does not turn into a day in March. A date without a year is refused too.
    for (const char* text :
         {"", "someday", "2011-02-30", "2011-13-01", "May 32, 2011", "2011-05-03 25:00:00",
          "Mai 3, 2011", "3 May", "2011-05-03 12:00 +9999"}) {
        EXPECT_FALSE(KRDate::dateFromString(text)) << text;
    }
}

}  // namespace
