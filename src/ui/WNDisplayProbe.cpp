#include "ui/WNDisplayProbe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/ForkedCheck.h"
#include "ui/WNPlatformPlugin.h"

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The platform names Qt tries, in order ("xcb:opts" gives "xcb").
std::vector<std::string> platformCandidates() {
    std::string chosen = environment("QT_QPA_PLATFORM");
    if (chosen.empty()) chosen = environment("WAYLAND_DISPLAY").empty() ? "xcb" : "wayland;xcb";
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= chosen.size()) {
        size_t end = chosen.find(';', start);
        if (end == std::string::npos) end = chosen.size();
        std::string entry = chosen.substr(start, end - start);
        entry = entry.substr(0, entry.find(':'));
        if (!entry.empty()) names.push_back(entry);
        start = end + 1;
    }
    return names;
}

// The X server's own handshake (authorisation included), as Qt's xcb
// platform makes it, then a request with a reply, as Qt's first requests
// wait for theirs: a server that completes the handshake and then stays
// silent would hold Qt there. Blocks as long as the server does not answer.
bool xDisplayOpens(const std::string& name) {
    xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
    bool opens = connection && xcb_connection_has_error(connection) == 0;
    if (opens) {
        xcb_get_input_focus_reply_t* reply =
            xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
        opens = reply != nullptr;
        std::free(reply);
    }
    if (connection) xcb_disconnect(connection);
    return opens;
}

// Writes all of `bytes`; false when the connection broke.
bool sendAll(int fd, const void* bytes, size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes; false at the end of the connection.
bool receiveAll(int fd, void* bytes, size_t size) {
    auto* p = static_cast<unsigned char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The Wayland round trip that a client (Qt's plugin among them) makes
// first: wl_display.sync (object 1, request 0) with a new callback
// (object 2), answered by the callback's "done" event (object 2, event 0).
// An error event of the display (object 1, event 0) or the end of the
// connection is no answer. Messages are native-endian 32-bit words: the
// object, then the size in bytes (high half) and the opcode (low half).
bool waylandRoundTrip(int fd) {
    constexpr uint32_t kDisplay = 1, kCallback = 2;
    const uint32_t sync[3] = {kDisplay, (12u << 16) | 0u, kCallback};
    if (!sendAll(fd, sync, sizeof sync)) return false;
    for (;;) {
        uint32_t header[2];
        if (!receiveAll(fd, header, sizeof header)) return false;
        const uint32_t size = header[1] >> 16, opcode = header[1] & 0xFFFF;
        if (size < sizeof header || size % 4 != 0) return false;
        if (header[0] == kCallback && opcode == 0) return true;
        if (header[0] == kDisplay && opcode == 0) return false;
        // Another event (a deleted id): skipped.
        std::vector<unsigned char> body(size - sizeof header);
        if (!body.empty() && !receiveAll(fd, body.data(), body.size())) return false;
    }
}

// A compositor listens on $XDG_RUNTIME_DIR/NAME (or on NAME when absolute)
// and answers a round trip.
bool waylandDisplayOpens(const std::string& name) {
    std::string path = name;
    if (path[0] != '/') {
        std::string runtime = environment("XDG_RUNTIME_DIR");
        if (runtime.empty()) return false;
        path = runtime + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool opens = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 waylandRoundTrip(fd);
    ::close(fd);
    return opens;
}

// The display server a platform connects to.
enum class Server { x11, wayland, none };

Server serverOf(const std::string& platform) {
    if (platform == "xcb") return Server::x11;
    if (platform.rfind("wayland", 0) == 0) return Server::wayland;
    return Server::none;  // offscreen, minimal, vnc, ...
}

bool displayOpens(Server server, const std::string& display) {
    return server == Server::x11 ? xDisplayOpens(display) : waylandDisplayOpens(display);
}

// "cannot open display NAME" for a platform with a display, followed by
// the cause when there is one; the cause alone for a platform without.
std::string reasonFor(Server server, const std::string& display, const std::string& cause) {
    if (server == Server::none) return cause;
    const std::string text = "cannot open display " + display;
    return cause.empty() ? text : text + ": " + cause;
}

// What trying one platform gives: whether it opens, else the cause (may be
// empty) and whether Qt would stop at it instead of trying the next.
struct Attempt {
    bool opens = false;
    std::string cause;
    bool endsSearch = false;
};

// Qt's way through a platform: its plugin, then the plugin's display.
Attempt tryPlatform(const std::string& platform, Server server, const std::string& display) {
    using Status = platform::ForkedCheckResult::Status;
    switch (WNPlatformPlugin::load(platform)) {
        case WNPlatformPlugin::State::missing:
            return {false, "Qt has no plugin for platform \"" + platform + "\"", false};
        case WNPlatformPlugin::State::doesNotLoad:
            return {false, "Qt's plugin for platform \"" + platform + "\" does not load", false};
        case WNPlatformPlugin::State::loaded:
            break;
    }
    if (server == Server::none) return {true, "", false};
    // Where a server that never answers can be left behind.
    const platform::ForkedCheckResult result = platform::runForkedCheck(
        [&] { return displayOpens(server, display) ? 1 : 0; }, WNDisplayProbe::kAnswerLimit);
    if (result.status == Status::answered) return {result.answer == 1, "", false};
    // Qt would wait at this display (or end there) before the next platform.
    if (result.status == Status::timedOut)
        return {
            false,
            "no answer within " + std::to_string(WNDisplayProbe::kAnswerLimit.count()) + " seconds",
            true};
    return {false, "its check failed", true};
}

}  // namespace

namespace WNDisplayProbe {

std::string whyNoWindowCanOpen() {
    const std::string x = environment("DISPLAY");
    const std::string wayland = environment("WAYLAND_DISPLAY");
    std::vector<std::string> reasons;
    for (const auto& platform : platformCandidates()) {
        const Server server = serverOf(platform);
        const std::string display = server == Server::x11       ? x
                                    : server == Server::wayland ? wayland
                                                                : "";
        // Qt's plugin finds no display to open either.
        if (server != Server::none && display.empty()) continue;
        const Attempt attempt = tryPlatform(platform, server, display);
        if (attempt.opens) return "";
        std::string reason = reasonFor(server, display, attempt.cause);
        if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end())
            reasons.push_back(std::move(reason));
        if (attempt.endsSearch) break;
    }
    if (reasons.empty()) return "no display available";
    std::string why = reasons.front();
    for (size_t i = 1; i < reasons.size(); ++i) why += "; " + reasons[i];
    return why;
}

}  // namespace WNDisplayProbe
