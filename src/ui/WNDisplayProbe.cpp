#include "ui/WNDisplayProbe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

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
// platform makes it.
bool xDisplayOpens(const std::string& name) {
    xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
    bool opens = connection && xcb_connection_has_error(connection) == 0;
    if (connection) xcb_disconnect(connection);
    return opens;
}

// A compositor listens on $XDG_RUNTIME_DIR/NAME (or on NAME when absolute).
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
    bool opens = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return opens;
}

}  // namespace

namespace WNDisplayProbe {

std::string whyNoWindowCanOpen() {
    const std::string x = environment("DISPLAY");
    const std::string wayland = environment("WAYLAND_DISPLAY");
    for (const auto& platform : platformCandidates()) {
        if (platform == "xcb") {
            if (!x.empty() && xDisplayOpens(x)) return "";
        } else if (platform.rfind("wayland", 0) == 0) {
            if (!wayland.empty() && waylandDisplayOpens(wayland)) return "";
        } else {
            return "";  // offscreen, minimal, vnc, ...: no display server to reach
        }
    }
    if (x.empty() && wayland.empty()) return "no display available";
    return "cannot open display " + (x.empty() ? wayland : x);
}

}  // namespace WNDisplayProbe
