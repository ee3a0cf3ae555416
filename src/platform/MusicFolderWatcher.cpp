/*
 * Boils inotify events down to one answer for a worker loop: stopped, timed out, changed or
 * nothing of note. open must succeed before the rest is used; add and keepOnly then adjust the
 * watched set, and wait polls the inotify and wake descriptors together. Queued events are drained
 * into a single flag, so which folder changed is not reported.
 */
#include "platform/MusicFolderWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/SystemLog.h"

namespace platform {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

}  // namespace

MusicFolderWatcher::~MusicFolderWatcher() {
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool MusicFolderWatcher::open() {
    inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ < 0) {
        systemLogf("music index: cannot create an inotify instance: %s", std::strerror(errno));
        return false;
    }
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        systemLogf("music index: cannot create an event descriptor: %s", std::strerror(errno));
        return false;
    }
    return true;
}

int MusicFolderWatcher::add(const std::string& path) {
    int wd = inotify_add_watch(inotifyFd_, path.c_str(), kWatchMask);
    // inotify gives the same descriptor for a folder already watched, so adding it again only
    // replaces the path.
    if (wd >= 0) watches_[wd] = path;
    return wd;
}

void MusicFolderWatcher::keepOnly(const std::set<int>& kept) {
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (kept.count(it->first) == 0) {
            inotify_rm_watch(inotifyFd_, it->first);
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
}

MusicFolderWatcher::Wait MusicFolderWatcher::wait(int timeoutMs,
                                                  const std::atomic<bool>& stopping) {
    struct pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r;
    do {
        r = poll(fds, 2, timeoutMs);
    } while (r < 0 && errno == EINTR && !stopping.load());
    // Looked at before the poll result, so stopping wins over a timeout or queued events.
    if (stopping.load()) return Wait::Stopped;
    if (r == 0) return Wait::TimedOut;
    if (r < 0 || !(fds[0].revents & POLLIN)) return Wait::Nothing;
    alignas(struct inotify_event) char buf[16384];
    bool changed = false;
    // The descriptor is non-blocking, so read fails with EAGAIN once the queue is empty, which
    // ends the loop.
    for (;;) {
        ssize_t n = read(inotifyFd_, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(p);
            if (ev->mask & IN_Q_OVERFLOW) {
                systemLog("music index: inotify queue overflowed; scanning again");
                changed = true;
            } else if (!(ev->mask & IN_IGNORED)) {
                changed = true;
            }
            // Records vary in length: a 16-byte header plus len bytes of padded name, so a len of
            // 16 steps 32 bytes on.
            p += sizeof(struct inotify_event) + ev->len;
        }
    }
    return changed ? Wait::Changed : Wait::Nothing;
}

void MusicFolderWatcher::wake() {
    uint64_t one = 1;
    // wait does not read this descriptor, so it stays readable and a wake sent before the poll
    // still ends it.
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

}  // namespace platform
