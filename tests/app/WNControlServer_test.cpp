// The control service over raw bytes, as peers send them.
#include "app/WNControlServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "FakeServiceDiscovery.h"
#include "LinkSwaps.h"
#include "app/WNBonjourBrowser.h"
#include "platform/NetworkInterfaces.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"
#include "support/TestSupport.h"

namespace {

// Delegate's fixed answer to a state request, which the tests compare as kState.dump(). The JSON
// library keeps object members sorted by name, so the dumped text is the same on each call and can
// be matched byte for byte.
const nlohmann::json kState = {
    {"hasNextSong", false}, {"shuffle", false}, {"state", "idle"}, {"volume", 0.7}};

// Answers from small tables and writes down every operation it was asked
// for, in order ("pause", "song:X", "playlist:2:Bob & Co", ...).
class RecordingDelegate : public WNControlServerDelegate {
  public:
    void controlServerConnectionReceivedPauseRequest() override { note("pause"); }
    void controlServerConnectionReceivedResumeRequest() override { note("resume"); }
    void controlServerConnectionReceivedNextRequest() override { note("next"); }
    void controlServerConnectionReceivedPrevRequest() override { note("previous"); }
    std::shared_ptr<Song> controlServerConnectionReceivedRequestForSongWithID(
        const std::string& id) override {
        // Noted before the lookup, so a request for an unknown ID still leaves a trace: NOPE gives
        // "song:NOPE" together with a 404.
        note("song:" + id);
        auto it = paths.find(id);
        if (it == paths.end()) return nullptr;
        auto song = Song::song();
        song->setPath(it->second);
        // A song without an entry in files goes out with its path but no identity, which is how
        // the UNINDEXED case further down is made.
        if (auto file = files.find(id); file != files.end()) song->setFileIdentity(file->second);
        return song;
    }
    nlohmann::json controlServerConnectionReceivedStateRequest() override { return kState; }
    std::optional<nlohmann::json> controlServerConnectionReceivedAirStateRequest() override {
        note("airstate");
        return air;
    }
    void controlServerConnectionReceivedAirPlayMasterRequestForAirPlayServiceName(
        const std::optional<std::string>& name) override {
        note("master:" + name.value_or("-"));
    }
    std::optional<std::string> controlServerConnectionReceivedArtworkRequestForSongWithID(
        const std::optional<std::string>& id) override {
        note("art:" + id.value_or("-"));
        // The exception has to stay inside the server: the request table expects the same 200 with
        // an empty body as for S2, which simply has no picture.
        if (id == "throws") throw std::runtime_error("unreadable tag");
        return id == "S1" ? std::optional<std::string>("PICTURE") : std::nullopt;
    }
    void controlServerConnectionReceivedPutStateRequest(const nlohmann::json& record) override {
        note("putstate:" + record.dump());
    }
    void controlServerConnectionReceivedPutPlaylistRequest(
        const std::vector<std::shared_ptr<Song>>& songs,
        const std::optional<std::string>& origin) override {
        std::string text = "playlist:" + std::to_string(songs.size()) + ":" + origin.value_or("-");
        // Adds one ":artist/album" part per song, so two songs from Bob & Co read "playlist:2:Bob
        // & Co:a/b:c/d" and one string checks count, origin, order and fields.
        for (const auto& s : songs)
            text += ":" + s->artist().value_or("") + "/" + s->album().value_or("");
        note(text);
    }

    // Hands over the list and leaves an empty one behind, so a check sees just the calls made
    // since the previous one. The lock is the one note() takes, because delegate calls can arrive
    // on another thread than the test's.
    std::vector<std::string> takeCalls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    std::map<std::string, std::string> paths;
    // The files indexed for the songs (a song without one is never served).
    std::map<std::string, Song::FileIdentity> files;
    std::optional<nlohmann::json> air;

  private:
    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

struct Reply {
    int status = 0;
    std::string headers;  // the header block, status line included
    std::string body;
};

// The file `path` names now, links followed.
Song::FileIdentity identityOf(const std::string& path) {
    // stat, unlike lstat, reports on the target of a link, and device plus inode number tell two
    // files apart even when they take turns under one path. On failure the struct stays zeroed and
    // the test is marked failed but runs on.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Splits a raw reply at the first blank line. In "HTTP/1.1 200 OK" the status starts at offset 9
// and has 3 digits, hence the minimum of 12 bytes. A reply that is too short or has no complete
// header block keeps status 0, which no case expects.
Reply parse(const std::string& raw) {
    Reply r;
    size_t end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) return r;
    r.status = std::stoi(raw.substr(9, 3));
    // The + 2 keeps the line end of the last header, while the body starts after all four bytes of
    // the separator.
    r.headers = raw.substr(0, end + 2);
    r.body = raw.substr(end + 4);
    return r;
}

// Builds the bytes of one HTTP/1.1 request. With withLength false the Content-Length header is
// left out, which the tests do just for requests without a body.
std::string request(const std::string& line, const std::string& body = "", bool withLength = true) {
    std::string out = line + " HTTP/1.1\r\nHost: h\r\n";
    if (withLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

class ControlServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without this preference, commands from other machines are refused with 403. It lives in
        // the shared standard preferences, not in the fixture, so TearDown has to remove it again.
        platform::Preferences::standard().set("isAvailableAsSpeaker", true);
        song_ = dir_.file("song.mp3");
        // 300004 bytes with a distinct ending, so a reply that is cut short or sent in the wrong
        // order does not compare equal.
        songBytes_ = std::string(300000, 'a') + "tail";
        wntest::writeFile(song_, songBytes_);
        // A FIFO has a path and an inode but no file contents, and a plain blocking open for
        // reading would wait for a writer. The server has to answer 404 for it instead of hanging.
        ASSERT_EQ(mkfifo(dir_.file("fifo.mp3").c_str(), 0600), 0);
        delegate_.paths = {{"S1", song_}, {"FIFO", dir_.file("fifo.mp3")}};
        // The FIFO gets its true identity as well, so its 404 cannot be explained by a missing or
        // differing identity.
        for (const auto& [id, path] : delegate_.paths) delegate_.files[id] = identityOf(path);
        server_ = std::make_unique<WNControlServer>(discovery_);
        server_->setName("ID-1");
        server_->setDelegate(&delegate_);
    }
    void TearDown() override { platform::Preferences::standard().remove("isAvailableAsSpeaker"); }
    // Kept out of SetUp so that a test can first set the TXT record or the address test. A failed
    // ASSERT here leaves this helper alone, not the calling test.
    void start() {
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
    }
    // Sends one request on a connection of its own; the commands it queued
    // to the main queue have run when this returns.
    Reply send(const std::string& bytes, bool head = false) {
        wntest::RawConnection c("127.0.0.1", server_->port());
        c.send(bytes);
        // The head flag is for HEAD requests, whose replies have no body whatever length their
        // headers state.
        Reply r = parse(c.readResponse(head));
        // The reply can arrive before the queued command has run, so the drain must follow the
        // read. Checking the delegate without it could miss the call.
        platform::mainQueue().drain();
        return r;
    }

    wntest::TempDir dir_;
    std::string song_, songBytes_;
    FakeServiceDiscovery discovery_;
    RecordingDelegate delegate_;
    // Declared last and therefore destroyed first, while the discovery service and the delegate it
    // was given still exist.
    std::unique_ptr<WNControlServer> server_;
};

// A target the server does not know gets the state, as GET /foo shows, and the four playback verbs
// work whatever their target is. The cases also fix how queries are read: "S1.mp3" and "S1" both
// ask the delegate for song S1.
TEST_F(ControlServerTest, EveryMethodAndTargetOfTheProtocol) {
    start();
    const std::string state = kState.dump();
    const std::string noLength = "";
    // Query cases to keep in mind: the split at "&" comes before percent decoding, so
    // airPlayServiceID=D%26E&origin=A yields "D&E". Parameter names match as a whole, so
    // serviceID=Z is not mistaken for airPlayServiceID.
    struct Case {
        std::string bytes;
        int status;
        std::string body;  // exact body expected
        // Calls expected in order. In the last playlist case the element {"title":"x"} has neither
        // artist nor album and is dropped, which leaves "playlist:1:-:a/b", where "-" stands for
        // an absent origin.
        std::vector<std::string> calls;
    } cases[] = {
        {request("GET /state"), 200, state, {}},
        {request("GET /state?x=1"), 200, state, {}},
        {request("GET /foo"), 200, state, {}},
        {request("PUT /foo", "x"), 200, state, {}},
        {request("PAUSE /", "", false), 200, state, {"pause"}},
        {request("RESUME /x", "", false), 200, state, {"resume"}},
        {request("NEXT /", "", false), 200, state, {"next"}},
        {request("PREV /"), 200, state, {"previous"}},
        {request("GET /?songID=S1.mp3"), 200, songBytes_, {"song:S1"}},
        {request("GET /?songID=S1"), 200, songBytes_, {"song:S1"}},
        {request("GET /?songID=NOPE.mp3"), 404, "", {"song:NOPE"}},
        {request("GET /?songID=FIFO.mp3"), 404, "", {"song:FIFO"}},
        {request("GET /artwork?songID=S1"), 200, "PICTURE", {"art:S1"}},
        {request("GET /artwork?songID=S2"), 200, "", {"art:S2"}},
        {request("GET /artwork?x=1"), 200, "", {"art:-"}},
        {request("GET /artwork?songID=throws"), 200, "", {"art:throws"}},
        {request("GET /airstate"), 200, "", {"airstate"}},
        {request("PUT /airplaymaster?origin=A&airPlayServiceID=Living%20Room&serviceID=Z"),
         200,
         state,
         {"master:Living Room"}},
        {request("PUT /airplaymaster?airPlayServiceID=D%26E&origin=A"), 200, state, {"master:D&E"}},
        {request("PUT /airplaymaster?serviceID=Z&airPlayServiceID=D", "", false),
         200,
         state,
         {"master:D"}},
        {request("PUT /airplaymaster?origin=A"), 200, state, {"master:-"}},
        {request("PUT /state", R"({"volume":0.25})"), 200, state, {R"(putstate:{"volume":0.25})"}},
        {request("PUT /playlist?origin=Bob%20%26%20Co",
                 R"([{"artist":"a","album":"b","title":"t"},{"artist":"c","album":"d"}])"),
         200,
         state,
         {"playlist:2:Bob & Co:a/b:c/d"}},
        {request("PUT /playlist", "[]"), 200, state, {"playlist:0:-"}},
        {request("PUT /playlist?", R"([{"artist":"a","album":"b"},{"title":"x"}])"),
         200,
         state,
         {"playlist:1:-:a/b"}},
    };
    for (const auto& c : cases) {
        Reply r = send(c.bytes);
        SCOPED_TRACE(c.bytes.substr(0, c.bytes.find('\r')));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(delegate_.takeCalls(), c.calls);
        // Content-Type belongs to song files alone: a served song must say audio/mpeg, and the
        // other replies, artwork and 404 included, must not carry the header at all.
        bool isFile = c.status == 200 && c.body == songBytes_;
        EXPECT_EQ(r.headers.find("Content-Type: audio/mpeg") != std::string::npos, isFile);
        if (!isFile) {
            EXPECT_EQ(r.headers.find("Content-Type"), std::string::npos);
        }
    }
}

// Commands are queued to the main queue; a request arriving while the
// owner shuts down has its command run after the owner is gone. The owner's
// memory is then taken by another delegate object, which must hear nothing.
TEST_F(ControlServerTest, CommandsQueuedBeforeTheOwnerWentDoNothing) {
    const std::string commands[] = {
        request("PAUSE /", "", false),
        request("RESUME /"),
        request("NEXT /"),
        request("PREV /"),
        request("PUT /state", R"({"volume":0.25})"),
        request("PUT /playlist", R"([{"artist":"a","album":"b"}])"),
    };
    // Two ways for an owner to go: stop the server and clear its delegate, or destroy the server
    // with the delegate still set. Either one has to cut off commands that are already queued.
    for (bool destroyServer : {false, true}) {
        SCOPED_TRACE(destroyServer ? "server destroyed" : "delegate cleared");
        // Raw storage with placement new puts the second delegate at exactly the address of the
        // first. A command that kept the old pointer would then land in a live object and be
        // recorded, so the mistake shows up as a failed check.
        alignas(RecordingDelegate) unsigned char memory[sizeof(RecordingDelegate)];
        auto* owner = new (memory) RecordingDelegate;
        server_ = std::make_unique<WNControlServer>(discovery_);
        server_->setDelegate(owner);
        start();
        // A full round trip first proves that this delegate is connected. Otherwise the silence
        // expected at the end would prove nothing.
        send(request("PAUSE /"));
        EXPECT_EQ(owner->takeCalls(), std::vector<std::string>{"pause"});
        for (const auto& bytes : commands) {
            // Uses a bare connection instead of send(), which would drain the main queue and run
            // the commands too early. The 200 read here shows that a command is acknowledged
            // before it is carried out.
            wntest::RawConnection c("127.0.0.1", server_->port());
            c.send(bytes);
            EXPECT_EQ(parse(c.readResponse()).status, 200);
        }
        // The owner's shutdown, on the main queue, before those commands run.
        if (destroyServer) {
            server_.reset();
        } else {
            server_->stop();
            server_->setDelegate(nullptr);
        }
        // Objects made with placement new need their destructor called by hand. It ends the first
        // delegate before the second is built in the same memory.
        owner->~RecordingDelegate();
        auto* reuse = new (memory) RecordingDelegate;
        // Runs whatever the six requests left on the queue, now that the server is stopped or
        // gone.
        platform::mainQueue().drain();
        EXPECT_EQ(reuse->takeCalls(), std::vector<std::string>{});
        reuse->~RecordingDelegate();
    }
}

TEST_F(ControlServerTest, ASongFileIsServedOnlyWhileItsPathNamesTheFileIndexed) {
    start();
    const wntest::LinkedMusic files(dir_.file("Music"), dir_.file("Elsewhere"));
    const std::string& music = files.music;
    // PLAIN and UNINDEXED share one path, but UNINDEXED gets no identity below. Its 404 therefore
    // comes from the missing identity and not from the file.
    delegate_.paths = {{"LINK", music + "/link.mp3"},
                       {"PLAIN", music + "/plain.mp3"},
                       {"RENAMED", music + "/renamed.mp3"},
                       {"UNINDEXED", music + "/plain.mp3"}};
    delegate_.files.clear();
    // Identities are taken before the swap, the way an import would have stored them.
    for (const char* id : {"LINK", "PLAIN", "RENAMED"})
        delegate_.files[id] = identityOf(delegate_.paths[id]);

    // An empty expected body stands for a refusal with 404, and a non-empty one for a 200 with
    // exactly that content.
    auto expectServed = [&](const std::map<std::string, std::string>& expected) {
        for (const auto& [id, body] : expected) {
            SCOPED_TRACE(id);
            Reply r = send(request("GET /?songID=" + id + ".mp3"));
            EXPECT_EQ(r.status, body.empty() ? 404 : 200);
            EXPECT_EQ(r.body, body);
            delegate_.takeCalls();
        }
    };
    expectServed({{"LINK", "LINKED SONG"},
                  {"PLAIN", "PLAIN SONG"},
                  {"RENAMED", "RENAMED SONG"},
                  {"UNINDEXED", ""}});

    // The import has not seen the second swap yet.
    files.swapInTheSecret();
    expectServed({{"LINK", ""}, {"PLAIN", "PLAIN SONG"}, {"RENAMED", ""}, {"UNINDEXED", ""}});
}

// Method names are case-sensitive, so "pause" is refused although "PAUSE" is a command. The
// oversized request states one byte over the limit but sends just "[[[", so a server that waited
// for the body would not answer.
TEST_F(ControlServerTest, RefusedMethodsAndMalformedOrOversizedRequests) {
    start();
    struct Case {
        std::string bytes;
        int status;
    } cases[] = {
        {request("DELETE /state"), 405},
        {request("POST /", "x"), 405},
        {request("HEAD /state"), 405},
        {request("pause /"), 405},
        // Refused on its Content-Length, before the body is read.
        {"PUT /playlist?origin=x HTTP/1.1\r\nHost: h\r\nContent-Length: " +
             std::to_string(kWNControlMaxBodyBytes + 1) + "\r\n\r\n[[[",
         413},
        {"GARBAGE\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: zz\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        // rfind with position 0 can match only at the start, which makes it a prefix test for HEAD
        // requests.
        EXPECT_EQ(send(c.bytes, c.bytes.rfind("HEAD", 0) == 0).status, c.status)
            << c.bytes.substr(0, 40);
        EXPECT_TRUE(delegate_.takeCalls().empty());
    }
    // Still serving.
    EXPECT_EQ(send(request("GET /state")).body, kState.dump());
}

// A bad body is not reported to the sender: the reply is still 200 with the state, and the
// difference is that the delegate hears nothing.
TEST_F(ControlServerTest, BodiesOfTheWrongShapeOrRangeReachNobody) {
    start();
    std::string many = "[";
    // Counting with <= makes kWNMaxPlaylistElements + 1 valid entries, one more than is accepted,
    // so the length alone decides.
    for (size_t i = 0; i <= kWNMaxPlaylistElements; ++i)
        many += std::string(i ? "," : "") + R"({"artist":"a","album":"b"})";
    many += "]";
    // Volume is clamped to 0 through 1, so 5 becomes 1.0 and -0.5 becomes 0.0, while a currentTime
    // of -3 or 1e300 is dropped. Unknown members such as "junk" are left out, and the number 1
    // counts as true for shuffle.
    struct Case {
        std::string target;
        std::string body;
        // An empty list means no call. For playlists, a member that is not an object spoils the
        // whole list, and so does [{}], which yields no songs, though a plain "[]" is accepted
        // elsewhere. The 100000 nested brackets would exhaust the stack of a parser that recursed
        // once per level.
        std::vector<std::string> calls;
    } cases[] = {
        {"/state", R"({"volume":5})", {R"(putstate:{"volume":1.0})"}},
        {"/state", R"({"volume":1e300})", {R"(putstate:{"volume":1.0})"}},
        {"/state", R"({"volume":-0.5,"junk":1})", {R"(putstate:{"volume":0.0})"}},
        {"/state", R"({"shuffle":true})", {R"(putstate:{"shuffle":true})"}},
        {"/state", R"({"shuffle":1})", {R"(putstate:{"shuffle":true})"}},
        {"/state", R"({"currentTime":12.5})", {R"(putstate:{"currentTime":12.5})"}},
        {"/state", R"({"volume":"x"})", {}},
        {"/state", R"({"currentTime":1e300})", {}},
        {"/state", R"({"currentTime":-3})", {}},
        {"/state", R"({"shuffle":"yes"})", {}},
        {"/state", R"({"volume":NaN})", {}},
        {"/state", R"({"volume":1e400})", {}},
        {"/state", "[1]", {}},
        {"/state", "", {}},
        {"/state", "{\"volume\":\"\xff\"}", {}},
        {"/playlist?origin=o", "", {}},
        {"/playlist?origin=o", "{}", {}},
        {"/playlist?origin=o", "[1]", {}},
        {"/playlist?origin=o", "[{}]", {}},
        {"/playlist?origin=o", R"([{"artist":1,"album":"b"}])", {}},
        {"/playlist?origin=o", R"([{"artist":"a","album":"b"},2])", {}},
        {"/playlist?origin=o", "[{\"artist\":\"\xc3\",\"album\":\"b\"}]", {}},
        {"/playlist?origin=o", std::string(100000, '[') + std::string(100000, ']'), {}},
        {"/playlist?origin=o", many, {}},
    };
    for (const auto& c : cases) {
        Reply r = send(request("PUT " + c.target, c.body));
        SCOPED_TRACE(c.target + " " + c.body.substr(0, 60));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, kState.dump());
        EXPECT_EQ(delegate_.takeCalls(), c.calls);
    }
}

TEST_F(ControlServerTest, PlaybackCommandsFromOtherMachinesOnlyWhileOffered) {
    bool own = false;
    // Replaces the check for the own machine. The test client connects from loopback, which
    // normally counts as own, so without this no request could play the part of another machine.
    server_->setOwnAddressTest([&own](const std::string& address) {
        EXPECT_EQ(address, "127.0.0.1");
        return own;
    });
    start();
    // Changed after start(), so the server has to look the preference up while it runs instead of
    // keeping the value from its start.
    platform::Preferences::standard().set("isAvailableAsSpeaker", false);
    const std::string commands[] = {
        request("PAUSE /", "", false),
        request("RESUME /"),
        request("NEXT /"),
        request("PREV /"),
        request("PUT /state", R"({"volume":0.5})"),
        request("PUT /playlist?origin=x", R"([{"artist":"a","album":"b"}])"),
        request("PUT /playlist", "[]")};
    for (const auto& c : commands) {
        Reply r = send(c);
        EXPECT_EQ(r.status, 403) << c;
        EXPECT_EQ(r.body, "");
        EXPECT_TRUE(delegate_.takeCalls().empty()) << c;
    }
    // What peers need of this instance stays open.
    for (const auto& open :
         {request("GET /state"), request("GET /?songID=S1.mp3"), request("GET /artwork?songID=S1"),
          request("GET /airstate"), request("PUT /airplaymaster?airPlayServiceID=D")})
        EXPECT_EQ(send(open).status, 200) << open;
    // The open requests above were noted too. Dropping them lets the last check expect exactly two
    // calls.
    delegate_.takeCalls();
    // The own instance, and everybody once offered again.
    own = true;
    // The preference is still false here, so being the own machine is enough by itself.
    EXPECT_EQ(send(commands[0]).status, 200);
    own = false;
    platform::Preferences::standard().set("isAvailableAsSpeaker", true);
    // The reverse case: the peer is foreign again, and the preference alone lets the command
    // through.
    EXPECT_EQ(send(commands[4]).status, 200);
    EXPECT_EQ(delegate_.takeCalls(),
              (std::vector<std::string>{"pause", R"(putstate:{"volume":0.5})"}));
}

TEST(ControlServerAddresses, LoopbackAndOwnInterfacesCountAsThisMachine) {
    EXPECT_TRUE(WNControlServer::isOwnMachineAddress("127.0.0.1"));
    EXPECT_TRUE(WNControlServer::isOwnMachineAddress("127.3.2.1"));
    EXPECT_TRUE(WNControlServer::isOwnMachineAddress("::1"));
    EXPECT_FALSE(WNControlServer::isOwnMachineAddress("192.0.2.77"));  // documentation range
    EXPECT_FALSE(WNControlServer::isOwnMachineAddress("2001:db8::77"));
    EXPECT_FALSE(WNControlServer::isOwnMachineAddress("not an address"));
    EXPECT_FALSE(WNControlServer::isOwnMachineAddress(""));
    // Every address of this machine's interfaces, scope or not.
    auto interfaces = platform::systemInterfaceAddresses(nullptr);
    ASSERT_TRUE(interfaces);
    for (const auto& i : *interfaces) {
        // An interface entry may come without an address, and there is nothing to test for it.
        if (!i.address) continue;
        // The address is held as the raw bytes of a sockaddr, so the family field has to be read
        // before choosing the IPv4 or IPv6 layout.
        auto* sa = reinterpret_cast<const sockaddr*>(i.address->data());
        char text[INET6_ADDRSTRLEN] = {};
        if (sa->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text,
                      sizeof text);
        else if (sa->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text,
                      sizeof text);
        else
            continue;
        // The "%name" suffix is what ties a link-local address to its interface. It is added to
        // the other addresses as well, IPv4 included, and must not make them fail.
        EXPECT_TRUE(WNControlServer::isOwnMachineAddress(std::string(text) + "%" + i.name)) << text;
    }
}

// An interface entry as getifaddrs gives it.
platform::InterfaceAddress interfaceEntry(const std::string& name, const char* address,
                                          uint32_t scopeID = 0) {
    platform::InterfaceAddress entry{name, std::nullopt, std::nullopt};
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    // inet_pton returns 1 just for valid text of the given family, so IPv4 is tried first and
    // "fe80::a:1" falls through to IPv6. Text that fits neither leaves the address unset and fails
    // the check below.
    if (inet_pton(AF_INET, address, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        // The length is passed explicitly because the structure contains zero bytes, at which a
        // plain C string would end.
        entry.address = std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
    } else if (inet_pton(AF_INET6, address, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_scope_id = scopeID;
        entry.address = std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
    }
    EXPECT_TRUE(entry.address) << address;
    return entry;
}

TEST(ControlServerAddresses, ALinkLocalAddressIsOwnOnlyOnTheInterfaceThatHoldsIt) {
    // eth1 (index 3) holds fe80::d0:1; a host on eth0's link may hold the
    // same address.
    const std::vector<platform::InterfaceAddress> interfaces = {
        interfaceEntry("lo", "127.0.0.1"),       interfaceEntry("eth0", "192.0.2.10"),
        interfaceEntry("eth0", "2001:db8::10"),  interfaceEntry("eth0", "fe80::a:1", 2),
        interfaceEntry("eth1", "fe80::d0:1", 3),
    };
    // The part after "%" may be the interface's name or its index, so "%eth1" and "%3" agree. A
    // link-local address with no zone or an empty one is refused, "eth10" must not match "eth1",
    // and the twenty-digit index must not wrap to a valid one. For 2001:db8::10 the zone does not
    // matter, and ::1 is own although no entry lists it.
    struct Case {
        const char* address;
        bool own;
    } cases[] = {
        {"fe80::d0:1%eth1", true},
        {"fe80::d0:1%3", true},
        {"fe80::d0:1%eth0", false},
        {"fe80::d0:1%2", false},
        {"fe80::d0:1", false},
        {"fe80::d0:1%", false},
        {"fe80::d0:1%eth10", false},
        {"fe80::d0:1%99999999999999999999", false},
        {"fe80::a:1%eth0", true},
        {"fe80::a:1%eth1", false},
        {"2001:db8::10", true},
        {"2001:db8::10%eth1", true},
        {"2001:db8::11", false},
        {"192.0.2.10", true},
        {"192.0.2.11", false},
        {"127.0.0.1", true},
        {"::1", true},
        {"fe80::d0:2%eth1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WNControlServer::isOwnMachineAddress(c.address, interfaces), c.own) << c.address;
}

TEST_F(ControlServerTest, PublishesItsTXTRecordAndAsksForThePreviousPortFirst) {
    // Set before start(), so that the first and single publication already carries the record.
    server_->setTXTRecord(WNControlServer::TXTRecordForLibrary("Tom & Jerry", false));
    start();
    ASSERT_EQ(discovery_.publications.size(), 1u);
    const auto& p = discovery_.publications[0];
    EXPECT_EQ(p.type, kWNControlServiceName);
    EXPECT_EQ(p.name, "ID-1");
    EXPECT_EQ(p.port, server_->port());
    EXPECT_EQ(p.txt, (platform::TXTRecord{{"user", platform::loginName()},
                                          {"host", platform::hostName()},
                                          {"libraryName", "Tom & Jerry"},
                                          {"isAvailableAsSpeaker", "0"}}));
    // Guards the comparison above, which would also hold if both names were empty.
    EXPECT_FALSE(platform::loginName().empty());
    EXPECT_FALSE(platform::hostName().empty());

    // Read while the server still runs, then released by stop() so that the next server can bind
    // the same port.
    uint16_t port = server_->port();
    server_->stop();
    WNControlServer again(discovery_);
    again.setPreferredPort(port);
    ASSERT_TRUE(again.start());
    EXPECT_EQ(again.port(), port);
    // Taken by `again`: a third server falls back to another port.
    WNControlServer third(discovery_);
    // The preferred port is a wish and not a condition: start() must still succeed when it is
    // taken, and port() must give the number really bound.
    third.setPreferredPort(port);
    ASSERT_TRUE(third.start());
    EXPECT_NE(third.port(), port);
    EXPECT_NE(third.port(), 0);
}

// A DNS TXT entry holds at most 255 bytes, and "libraryName=" uses 12, which leaves 243. Each "é"
// takes 2 bytes, so 121 of them fit in 242 bytes and the odd byte is given up rather than
// splitting a character.
TEST(ControlServerTXT, LongLibraryNamesAreCutWholeCharactersFirst) {
    std::string name;
    for (int i = 0; i < 200; ++i) name += "\xC3\xA9";  // 400 bytes of "é"
    auto txt = WNControlServer::TXTRecordForLibrary(name, true);
    EXPECT_EQ(txt["libraryName"], name.substr(0, 242));
    EXPECT_EQ(txt["isAvailableAsSpeaker"], "1");
    // The published entry holds the whole cut name: what "origin" sends.
    for (const auto& entry : platform::txtRecordEntries(txt)) {
        if (entry.rfind("libraryName=", 0) == 0) {
            EXPECT_EQ(entry, "libraryName=" + name.substr(0, 242));
        }
    }
    EXPECT_EQ(WNControlServer::effectiveLibraryName("short"), "short");
    // With one-byte characters the full 243 bytes can be used.
    EXPECT_EQ(WNControlServer::effectiveLibraryName(std::string(300, 'x')), std::string(243, 'x'));
}

}  // namespace
