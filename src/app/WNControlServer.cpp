/*
 * Answers HTTP requests on the server's queue and turns them into delegate calls. Reads and the
 * AirPlay master notice call the delegate at once; playback commands are checked, packed into a
 * task and queued to the main queue. handleRequest picks the branch by method, then by target, and
 * bodies pass parseBody and further checks before anything is queued. Both queues reach the
 * delegate through one atomic slot, which queued tasks share and keep alive. start must bind a
 * port before it publishes, because the publication carries the port really bound.
 */
#include "app/WNControlServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXString.h"
#include "OrvelDB/QXKit/QXUnicode.h"
#include "app/WNBonjourBrowser.h"
#include "platform/NetworkInterfaces.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"
#include "platform/SystemLog.h"
#include "platform/UTF8.h"

const char* const kTXTRecordUserKey = "user";
const char* const kTXTRecordHostKey = "host";

namespace {

// Nesting deeper than this in a request body is refused before it is built.
constexpr size_t kMaxJSONDepth = 64;

// Counts a body's elements and depth while the reader goes, so that a body
// of the wrong size is refused before a document is built of it.
class BoundsCheck : public nlohmann::json::json_sax_t {
  public:
    explicit BoundsCheck(size_t maxTopLevelElements) : maxTop_(maxTopLevelElements) {}
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(); }
    // Keys are not counted: an object member counts once, through its value.
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    // False makes sax_parse fail, so malformed text and a broken limit look the same to parseBody.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // Counts only what lies directly in the outermost container, where depth_ is 1. With maxTop_
    // at 2, the body [1,[2,3],4] counts 1 and the inner array, then fails at 4; the 2 and 3 sit at
    // depth 2 and pass uncounted.
    bool value() { return depth_ != 1 || ++top_ <= maxTop_; }
    bool open() {
        // A container counts as an element of its parent, so this must come before depth_ goes up.
        // The outermost one is met at depth 0 and is not counted.
        if (!value()) return false;
        // The 64th level is still accepted; the 65th ends the parse.
        return ++depth_ <= kMaxJSONDepth;
    }
    bool close() {
        --depth_;
        return true;
    }
    size_t maxTop_;
    size_t depth_ = 0;
    size_t top_ = 0;
};

// The parsed body, or none when it is empty, not UTF-8, not JSON, nested
// too deep or holds more than `maxTopLevelElements` at its top level.
std::optional<nlohmann::json> parseBody(const std::string& body, size_t maxTopLevelElements) {
    if (body.empty() || !QXUnicode::isValidUTF8(body)) return std::nullopt;
    BoundsCheck check(maxTopLevelElements);
    if (!nlohmann::json::sax_parse(body, &check)) return std::nullopt;
    // The last argument turns exceptions off: a failure gives a discarded value, tested below,
    // instead of a throw.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

std::string dump(const nlohmann::json& value) {
    // Compact output on one line. Bytes that are not UTF-8 are replaced; the default handler would
    // throw on them, and this call is made outside the try blocks that guard the delegate calls.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::optional<std::string> parameter(const std::string& query, const char* key) {
    auto params = QXString::URLParameters(query);
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    return it->second;
}

// "X.mp3" -> "X"; an id without an extension stays as it is.
std::string removingPathExtension(const std::string& id) {
    // Only a dot after the last slash, and not the very first character, starts an extension:
    // "a/b.mp3" gives "a/b", while "a.b/c" and ".mp3" stay whole.
    size_t dot = id.rfind('.');
    size_t slash = id.rfind('/');
    if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot < slash))
        return id;
    return id.substr(0, dot);
}

platform::HttpResponse emptyReply(int status) {
    platform::HttpResponse r;
    r.status = status;
    return r;
}

}  // namespace

WNControlServer::WNControlServer(platform::ServiceDiscovery& discovery)
    : discovery_(discovery), type_(kWNControlServiceName) {}

WNControlServer::~WNControlServer() {
    // Comes first because it joins the server's thread: after it no request can still be using the
    // delegate.
    stop();
    // Commands still queued find no delegate.
    delegate_->store(nullptr);
}

// The task reads the delegate when it runs, not when it was queued: a
// command arriving while the owner shuts down runs after the owner cleared
// the delegate, and does nothing. What it throws is logged.
void WNControlServer::onMainQueue(const char* what,
                                  std::function<void(WNControlServerDelegate&)> task) {
    // The task holds the slot itself and not this, so it may run after the server is destroyed.
    // The text in what is kept as a bare pointer and must outlive the task, as the string literals
    // passed here do.
    platform::dispatchMain([what, slot = delegate_, task = std::move(task)] {
        auto* d = slot->load();
        if (!d) return;
        try {
            task(*d);
        } catch (const std::exception& e) {
            platform::systemLogf("control: %s failed: %s", what, e.what());
        }
    });
}

bool WNControlServer::start(std::string* error) {
    // A repeated start changes nothing and reports success. New settings for the port, name or TXT
    // record take effect only after a stop.
    if (http_) return true;
    // Each attempt needs a fresh server, since the port is part of its options. The handler keeps
    // a plain pointer to this object, which is why the destructor has to stop the server.
    auto make = [this](uint16_t port) {
        platform::HttpServer::Options options;
        options.port = port;
        options.label = "com.wavenest.control";
        options.maxBodyBytes = kWNControlMaxBodyBytes;
        // A new method has to be added here as well as in handleRequest, or its requests are
        // turned away before they get there.
        options.acceptsMethod = [](std::string_view m) {
            return m == "GET" || m == "PUT" || m == "PAUSE" || m == "RESUME" || m == "NEXT" ||
                   m == "PREV";
        };
        return std::make_unique<platform::HttpServer>(
            options, [this](const platform::HttpRequest& r) { return handleRequest(r); });
    };
    std::string why;
    auto http = make(preferredPort_);
    // Whatever made the first try fail, a second one asks for port 0, which lets the system
    // choose. If the preferred port was 0 already, there is no second try. The reason is cleared
    // in between so that an error reported below belongs to the last attempt.
    if (!http->start(&why) && preferredPort_ != 0) {
        QXLogWithLevel(1, "control: port %u is taken (%s); any port will do", preferredPort_,
                       why.c_str());
        http = make(0);
        why.clear();
        http->start(&why);
    }
    if (!http->isRunning()) {
        platform::systemLogf("control service cannot listen: %s", why.c_str());
        if (error) *error = why;
        return false;
    }
    http_ = std::move(http);
    platform::ServicePublicationCallbacks callbacks;
    // Copies the type instead of capturing this, so the callback does not depend on the server's
    // lifetime.
    callbacks.failed = [type = type_](const platform::NetServiceError& e) {
        platform::systemLogf("could not publish %s: %s", type.c_str(), e.description().c_str());
    };
    // The port is read back from the server, since after the second try it is not preferredPort_.
    publication_ = discovery_.publish(type_, name_, http_->port(), txt_, callbacks);
    platform::systemLogf("control service on port %u as %s", http_->port(), name_.c_str());
    return true;
}

void WNControlServer::stop() {
    // The publication goes first, so the service is no longer announced while its connections
    // close. Both pointers may be null, which makes a second stop, or one without a start,
    // harmless.
    publication_.reset();
    if (http_) http_->stop();
    http_.reset();
}

bool WNControlServer::isRunning() const { return http_ && http_->isRunning(); }
uint16_t WNControlServer::port() const { return http_ ? http_->port() : 0; }

// ---- TXT record ----

std::string WNControlServer::effectiveLibraryName(const std::string& libraryName) {
    // The limit is in bytes, not characters: a TXT entry holds 255, and "libraryName=" takes 12 of
    // them, leaving 243.
    return libraryName.substr(0, platform::UTF8::cutLength(libraryName, kWNMaxLibraryNameBytes));
}

platform::TXTRecord WNControlServer::TXTRecordForLibrary(const std::string& libraryName,
                                                         bool isAvailableAsSpeaker) {
    return {{kTXTRecordUserKey, platform::loginName()},
            {kTXTRecordHostKey, platform::hostName()},
            {"libraryName", effectiveLibraryName(libraryName)},
            {"isAvailableAsSpeaker", isAvailableAsSpeaker ? "1" : "0"}};
}

// ---- Who may command ----

bool WNControlServer::isOwnMachineAddress(const std::string& address) {
    // If the interfaces cannot be listed, an empty list stands in: loopback addresses still count
    // as this machine, and all others as foreign.
    auto interfaces = platform::systemInterfaceAddresses(nullptr);
    return isOwnMachineAddress(
        address, interfaces ? *interfaces : std::vector<platform::InterfaceAddress>());
}

bool WNControlServer::isOwnMachineAddress(
    const std::string& address, const std::vector<platform::InterfaceAddress>& interfaces) {
    // inet_pton does not take a scope, so "fe80::1%eth0" is split into "fe80::1" and "eth0".
    // Without a percent sign the whole address is kept and scope holds no value.
    size_t percent = address.find('%');
    std::string bare = address.substr(0, percent);
    std::optional<std::string> scope;
    if (percent != std::string::npos) scope = address.substr(percent + 1);
    in_addr v4{};
    in6_addr v6{};
    bool isV4 = inet_pton(AF_INET, bare.c_str(), &v4) == 1;
    bool isV6 = !isV4 && inet_pton(AF_INET6, bare.c_str(), &v6) == 1;
    if (!isV4 && !isV6) return false;
    if (isV4 && (ntohl(v4.s_addr) >> 24) == 127) return true;
    if (isV6 && IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A link-local address is this machine's only on the link of the
    // interface that holds it: another host on another link may use the
    // same address. Its scope (an interface name, or its index) must name
    // that interface; without a scope it cannot be told apart.
    const bool linkLocal = isV6 && IN6_IS_ADDR_LINKLOCAL(&v6);
    if (linkLocal && (!scope || scope->empty())) return false;
    // Reads *scope without a check, so it may be called only for link-local addresses, for which
    // the return above has ruled out a missing scope.
    auto scopeNames = [&](const platform::InterfaceAddress& i, const sockaddr_in6& sa) {
        if (*scope == i.name) return true;
        // Only digits, and at most nine of them, go on to stoul, so it cannot throw: the largest
        // value is 999999999. Anything else could only have been a name, and that was compared
        // above.
        if (scope->find_first_not_of("0123456789") != std::string::npos || scope->size() > 9)
            return false;
        // An entry with scope id 0 names no interface, so it does not match even the scope "0".
        return sa.sin6_scope_id != 0 && std::stoul(*scope) == sa.sin6_scope_id;
    };
    for (const auto& i : interfaces) {
        // The bytes are read through socket address structures, so the length is checked before
        // the family is read, and again below against the structure of that family.
        if (!i.address || i.address->size() < sizeof(sockaddr)) continue;
        const auto* sa = reinterpret_cast<const sockaddr*>(i.address->data());
        if (isV4 && sa->sa_family == AF_INET && i.address->size() >= sizeof(sockaddr_in) &&
            reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == v4.s_addr)
            return true;
        if (isV6 && sa->sa_family == AF_INET6 && i.address->size() >= sizeof(sockaddr_in6)) {
            const auto& sa6 = *reinterpret_cast<const sockaddr_in6*>(sa);
            if (std::memcmp(&sa6.sin6_addr, &v6, sizeof v6) != 0) continue;
            // On a scope mismatch the loop goes on, because another interface may hold the same
            // link-local address.
            if (!linkLocal || scopeNames(i, sa6)) return true;
        }
    }
    return false;
}

bool WNControlServer::refusesCommand(const platform::HttpRequest& request) const {
    // The preference is read for each command, so switching it takes effect with the next request.
    // The address test runs only while it is off, and without a test function every sender is
    // refused.
    if (platform::Preferences::standard().boolForKey("isAvailableAsSpeaker")) return false;
    if (isOwnAddress_ && isOwnAddress_(request.remoteAddress)) return false;
    QXLogWithLevel(1, "control: refused %s from %s", request.method.c_str(),
                   request.remoteAddress.c_str());
    return true;
}

// ---- Checking what peers send ----

std::optional<nlohmann::json> WNControlServer::checkedPutStateRecord(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    nlohmann::json record = nlohmann::json::object();
    // Gives a finite number or nothing. The type is checked first because get would throw on a
    // string, and a NaN is dropped because clamp would let it through.
    auto number = [&](const char* key) -> std::optional<double> {
        auto it = body.find(key);
        if (it == body.end() || !it->is_number()) return std::nullopt;
        double v = it->get<double>();
        if (!std::isfinite(v)) return std::nullopt;
        return v;
    };
    // A volume out of range is pulled to the nearest limit, so 1.7 becomes 1.0. A time out of
    // range is left out instead, so -5 does not become a jump to the start.
    if (auto volume = number("volume")) record["volume"] = std::clamp(*volume, 0.0, 1.0);
    if (auto time = number("currentTime"); time && *time >= 0 && *time <= kWNMaxPlaybackTimeSeconds)
        record["currentTime"] = *time;
    // Takes true and false as well as the numbers 1 and 0, and stores a boolean for either, so the
    // delegate sees one type. A 2 or a text leaves the key out.
    if (auto it = body.find("shuffle"); it != body.end()) {
        if (it->is_boolean()) {
            record["shuffle"] = it->get<bool>();
        } else if (auto v = number("shuffle"); v && (*v == 0 || *v == 1)) {
            record["shuffle"] = *v == 1;
        }
    }
    // Tells the caller that there is nothing to queue, as for a body with unknown keys only.
    if (record.empty()) return std::nullopt;
    return record;
}

// ---- Dispatch ----

platform::HttpResponse WNControlServer::stateReply() {
    // Stays an empty object when there is no delegate or the call throws, so the reply is then
    // "{}".
    nlohmann::json state = nlohmann::json::object();
    if (auto* d = delegate_->load()) {
        try {
            state = d->controlServerConnectionReceivedStateRequest();
        } catch (const std::exception& e) {
            platform::systemLogf("control: state request failed: %s", e.what());
        }
    }
    platform::HttpResponse r;
    r.body = dump(state);
    return r;
}

platform::HttpResponse WNControlServer::songReply(const std::string& songID) {
    auto* d = delegate_->load();
    std::shared_ptr<Song> song;
    if (d) {
        try {
            song = d->controlServerConnectionReceivedRequestForSongWithID(songID);
        } catch (const std::exception& e) {
            platform::systemLogf("control: song request failed: %s", e.what());
        }
    }
    // No delegate, an exception, an unknown song and a song without a path all end in the same
    // 404.
    auto path = song ? song->path() : std::nullopt;
    if (!path) return emptyReply(404);
    // The path is opened once and what was opened is checked: links in
    // the music folder are followed, so the path may name another file by
    // now (a link swapped for one to a system file). The reply streams
    // from this very descriptor.
    std::string why;
    auto identity = song->fileIdentity();
    // Nothing is opened without an identity to compare with. Device and inode together tell files
    // apart whatever path leads to them, so a different file put at the same path is rejected.
    // Dropping the body then leads into the common 404 below, with the reason in why.
    auto file = identity ? platform::HttpFileBody::open(*path, kWNMaxSongFileBytes, &why) : nullptr;
    if (!identity) {
        why = "no file was indexed for it";
    } else if (file && Song::FileIdentity{file->device(), file->inode()} != *identity) {
        why = "the path no longer names the file indexed";
        file.reset();
    }
    if (!file) {
        QXLogWithLevel(1, "control: song %s not served: %s", songID.c_str(), why.c_str());
        return emptyReply(404);
    }
    platform::HttpResponse r;
    // Every file goes out as "audio/mpeg", MPEG-4 audio too: peers and
    // AirPlay devices take the song file by that type.
    r.headers.emplace_back("Content-Type", "audio/mpeg");
    r.file = std::move(file);
    return r;
}

void WNControlServer::handlePutPlaylist(const std::string& query, const std::string& body) {
    // The limit counts the array's own elements, not the fields inside them. A small JSON object
    // passes this step and is turned down by the array test.
    auto parsed = parseBody(body, kWNMaxPlaylistElements);
    if (!parsed || !parsed->is_array()) {
        QXLogWithLevel(1, "control: playlist ignored: %s",
                       body.empty() ? "empty" : "not an array of at most 50000 elements");
        return;
    }
    std::vector<std::shared_ptr<Song>> songs;
    size_t dropped = 0;
    for (const auto& element : *parsed) {
        // One element of the wrong type discards the whole list, while an object without artist or
        // album is only skipped. Nothing has been queued yet, so the delegate never sees part of a
        // discarded list.
        if (!element.is_object()) {
            QXLogWithLevel(1, "control: playlist ignored: an element is not an object");
            return;
        }
        auto song = Song::songWithDictionary(element);
        // A proxy names its songs by artist and album: without them it
        // names nothing.
        if (!song->artist() || !song->album()) {
            ++dropped;
            continue;
        }
        songs.push_back(std::move(song));
    }
    if (dropped)
        QXLogWithLevel(1, "control: %zu playlist elements without artist or album", dropped);
    // Tells a list sent empty from one emptied by the checks. For [] dropped is 0 and the empty
    // list goes on to the delegate; three songs without an album give dropped 3 and end here.
    if (songs.empty() && dropped) return;
    auto origin = parameter(query, "origin");
    // The task owns the songs and the origin, because it may run after the request is gone.
    onMainQueue("playlist", [songs = std::move(songs), origin](WNControlServerDelegate& d) {
        d.controlServerConnectionReceivedPutPlaylistRequest(songs, origin);
    });
}

platform::HttpResponse WNControlServer::handleRequest(const platform::HttpRequest& request) {
    std::string target = request.target;
    // Leaves the bare query, so "/?songID=X.mp3" becomes "songID=X.mp3" and its first key is read
    // without the "/?". Other targets keep their path for the comparisons below.
    if (startsWith(target, "/?")) target.erase(0, 2);
    const std::string& method = request.method;
    // Loaded once so that the null tests and the calls below use the same pointer. The queued
    // lambdas take a d of their own, read on the main queue.
    auto* d = delegate_->load();
    platform::HttpResponse response;

    if (method == "PAUSE" || method == "RESUME" || method == "NEXT" || method == "PREV") {
        // Has to come before anything is queued. A refused sender gets no state record either.
        if (refusesCommand(request)) return emptyReply(403);
        if (method == "PAUSE") {
            onMainQueue("pause", [](WNControlServerDelegate& d) {
                d.controlServerConnectionReceivedPauseRequest();
            });
        } else if (method == "RESUME") {
            onMainQueue("resume", [](WNControlServerDelegate& d) {
                d.controlServerConnectionReceivedResumeRequest();
            });
        } else if (method == "NEXT") {
            onMainQueue("next", [](WNControlServerDelegate& d) {
                d.controlServerConnectionReceivedNextRequest();
            });
        } else {
            onMainQueue("previous", [](WNControlServerDelegate& d) {
                d.controlServerConnectionReceivedPrevRequest();
            });
        }
        response = stateReply();
    } else if (method == "GET") {
        // Tested before the paths, so a target in which songID is found gets the song's file
        // whatever its path.
        if (auto songID = parameter(target, "songID")) {
            response = songReply(removingPathExtension(*songID));
        } else if (target == "/state") {
            response = stateReply();
        } else if (startsWith(target, "/artwork?")) {
            std::optional<std::string> art;
            if (d) {
                try {
                    // Cuts off the nine characters of "/artwork?", so "/artwork?songID=X" is
                    // parsed as "songID=X". Without a songID the delegate is still asked, with no
                    // value.
                    art = d->controlServerConnectionReceivedArtworkRequestForSongWithID(
                        parameter(target.substr(9), "songID"));
                } catch (const std::exception& e) {
                    platform::systemLogf("control: artwork request failed: %s", e.what());
                }
            }
            if (art) response.body = std::move(*art);
        } else if (target == "/airstate") {
            std::optional<nlohmann::json> air;
            if (d) {
                try {
                    air = d->controlServerConnectionReceivedAirStateRequest();
                } catch (const std::exception& e) {
                    platform::systemLogf("control: air state request failed: %s", e.what());
                }
            }
            if (air) response.body = dump(*air);
        } else {
            response = stateReply();
        }
    } else if (method == "PUT") {
        // The question mark is part of the prefix so that a longer path such as "/playlists" does
        // not match.
        bool isPlaylist = target == "/playlist" || startsWith(target, "/playlist?");
        if (target == "/state") {
            if (refusesCommand(request)) return emptyReply(403);
            // SIZE_MAX lifts only the limit on the number of elements; the depth limit still
            // holds.
            auto parsed = parseBody(request.body, SIZE_MAX);
            auto record = parsed ? checkedPutStateRecord(*parsed) : std::nullopt;
            if (record) {
                onMainQueue("put state", [record = std::move(*record)](WNControlServerDelegate& d) {
                    d.controlServerConnectionReceivedPutStateRequest(record);
                });
            } else {
                QXLogWithLevel(1, "control: state record ignored");
            }
        } else if (isPlaylist) {
            if (refusesCommand(request)) return emptyReply(403);
            // "/playlist?" has ten characters, so "/playlist?origin=A" leaves "origin=A". Targets
            // of nine or ten characters have no query and give an empty string.
            handlePutPlaylist(target.size() > 10 ? target.substr(10) : std::string(), request.body);
        } else if (startsWith(target, "/airplaymaster?")) {
            if (d) {
                try {
                    // Runs here and now, before the state reply is built, unlike the playback
                    // commands. The 15 characters of "/airplaymaster?" are cut off first.
                    d->controlServerConnectionReceivedAirPlayMasterRequestForAirPlayServiceName(
                        parameter(target.substr(15), "airPlayServiceID"));
                } catch (const std::exception& e) {
                    platform::systemLogf("control: AirPlay master request failed: %s", e.what());
                }
            }
        }
        // An ignored body gets the same reply as an accepted one; the difference shows only in the
        // log.
        response = stateReply();
    } else {
        response = emptyReply(405);  // refused before this by the method check
    }
    // The 403 replies return earlier and do not reach this line; refusesCommand has logged them.
    QXLogWithLevel(3, "control: %s %s from %s: %d", method.c_str(), request.target.c_str(),
                   request.remoteAddress.c_str(), response.status);
    return response;
}
