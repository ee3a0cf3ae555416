/*
 * Each download runs as one task on the global queue, which performs a blocking GET, feeds the
 * body to a receiver and posts the outcome to the main queue. In-memory downloads collect into a
 * HeldBytes, which claims room from a total shared by the retriever's downloads; file downloads
 * write to an unnamed file that is linked into the temporary folder only after success. Tasks take
 * copies of the limits, the cancel flag and the shared counter or mutex instead of the retriever
 * itself, so they do not depend on its lifetime. An error string carries the outcome from step to
 * step: empty means success so far.
 */
#include "app/WNAudioRetriever.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "OrvelDB/QXKit/QXFileManager.h"
#include "app/Song.h"
#include "platform/HttpClient.h"
#include "platform/Paths.h"
#include "platform/Queue.h"
#include "platform/SystemLog.h"

namespace {

// The bytes of one in-memory download. The memory it allocates is counted
// against the retriever's total from the first byte on, and given back
// when the last holder lets go.
class HeldBytes {
  public:
    HeldBytes(std::shared_ptr<std::atomic<size_t>> total, size_t maxTotal, size_t maxBytes)
        : total_(std::move(total)), maxTotal_(maxTotal), maxBytes_(maxBytes) {}
    // Gives back what was claimed, not what was filled, so a half-received or refused download
    // returns its whole share as well.
    ~HeldBytes() { *total_ -= reserved_; }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;

    // False, keeping nothing, when the room it needs is not left.
    bool append(const char* data, size_t size) {
        size_t need = bytes_.size() + size;
        if (need > reserved_) {
            // Grows as a string would, counting what it allocates.
            size_t room = std::max(need, std::min(2 * reserved_, maxBytes_));
            if (!reserve(room - reserved_)) {
                refused_ = true;
                return false;
            }
            // The claim comes before the allocation, so parallel downloads cannot all allocate
            // first and find the total exceeded afterwards. If this throws, the destructor still
            // returns the claim.
            bytes_.reserve(room);
        }
        bytes_.append(data, size);
        return true;
    }
    bool refused() const { return refused_; }
    const std::string& bytes() const { return bytes_; }

  private:
    // Claims more bytes from the shared total without a lock. A failed exchange reloads `now`, so
    // the limit is tested again against the current total before the next try.
    bool reserve(size_t more) {
        size_t now = *total_;
        do {
            // Written as a subtraction so that no sum can overflow; the first test keeps the
            // subtraction from wrapping. With a total of 1024 MiB and 900 in use, 124 are left and
            // a claim of 200 is refused.
            if (now > maxTotal_ || more > maxTotal_ - now) return false;
        } while (!total_->compare_exchange_weak(now, now + more));
        reserved_ += more;
        return true;
    }

    std::shared_ptr<std::atomic<size_t>> total_;
    size_t maxTotal_, maxBytes_;
    // This object's share of *total_; bytes_.size() never exceeds it.
    size_t reserved_ = 0;
    std::string bytes_;
    bool refused_ = false;
};

// Fills in what both kinds of download share. The body receiver is left to the caller, and the
// cancel flag is the same object the caller of the retriever gets, so a later store to it reaches
// the running request.
platform::HttpClientRequest songRequest(const std::string& url,
                                        const WNAudioRetriever::Limits& limits,
                                        const WNAudioRetriever::CancelFlag& cancelled) {
    platform::HttpClientRequest request;
    request.url = url;
    request.connectTimeout = limits.connectTimeout;
    request.lowSpeedBytesPerSecond = limits.lowSpeedBytesPerSecond;
    request.lowSpeedTime = limits.lowSpeedTime;
    request.totalTimeout = limits.totalTimeout;
    request.maxReplyBytes = limits.maxBytes;
    request.cancelled = cancelled;
    return request;
}

// Performs the request; "" when a 200 reply with a body came, else why
// not. `bodyEmpty` is asked once the request has ended.
std::string fetchSong(const platform::HttpClientRequest& request,
                      const std::function<bool()>& bodyEmpty) {
    // An exception becomes an error text here, so the task goes on to its cleanup and still posts
    // the completion.
    try {
        auto response = platform::HttpClient::perform(request);
        // Tested before the status, so a request that reports an error fails even if its status is
        // 200.
        if (!response.error.empty()) return response.error + " (" + request.url + ")";
        if (response.status != 200)
            return "status " + std::to_string(response.status) + " (" + request.url + ")";
        if (bodyEmpty()) return "empty reply (" + request.url + ")";
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

bool missingSongOrURL(const std::shared_ptr<Song>& song, const std::optional<std::string>& url,
                      std::string& why) {
    // An empty URL counts as missing, just like an absent one.
    if (song && url && !url->empty()) return false;
    why = song ? "the owner of the song cannot be reached" : "no song";
    return true;
}

// The per-process temporary folder, opened without following a link and
// checked to be this user's own, closed to others; -1 and why otherwise.
int openTemporaryFolder(std::string& path, std::string& error) {
    auto folder = QXFileManager::temporaryDirectoryWithName(WNAudioRetriever::kTemporaryFolderName);
    if (!folder) {
        error = "no temporary folder for downloads";
        return -1;
    }
    path = *folder;
    // The checks below use the opened descriptor, not the path, so the folder that is checked is
    // the very one used later, even if the path is replaced in between.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // No group or other permission bit may be set: mode 0700 passes, while 0750 leaves 050 and is
    // refused.
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        error = "unsafe temporary folder " + path;
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Removes every entry of the folder (never through a link).
void emptyFolder(int folderFd, const std::string& folderPath) {
    // A second descriptor is needed because fdopendir takes it over and closedir closes it, while
    // the caller still links the new song through folderFd.
    int scanFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scanFd < 0) return;
    DIR* dir = ::fdopendir(scanFd);
    if (!dir) {
        ::close(scanFd);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // With flags 0 this removes no directories; a subfolder stays and is logged.
        if (::unlinkat(folderFd, name.c_str(), 0) != 0)
            platform::systemLogf("error removing file at path: %s",
                                 platform::joinPath(folderPath, name).c_str());
    }
    ::closedir(dir);
}

}  // namespace

WNAudioRetriever::WNAudioRetriever() : limits_(Limits{}) {}

WNAudioRetriever& WNAudioRetriever::sharedWNAudioRetriever() {
    static WNAudioRetriever* shared = new WNAudioRetriever();
    return *shared;
}

std::string WNAudioRetriever::temporaryFileNameForSongID(const std::string& songID) {
    // 200 bytes plus the dot and ".mp3" make at most 205, within the usual 255-byte limit for a
    // file name. An id of "a/b" gives ".a_b.mp3".
    std::string safe = songID.substr(0, 200);
    for (auto& c : safe) {
        // The cast matters where char is signed: bytes of non-ASCII UTF-8 would be negative, count
        // as below 0x20 and be replaced.
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    }
    return "." + safe + ".mp3";
}

WNAudioRetriever::CancelFlag WNAudioRetriever::retrieveAudioDataForSong(
    const std::shared_ptr<Song>& song, const std::optional<std::string>& url,
    Completion completion) const {
    std::string why;
    if (missingSongOrURL(song, url, why)) {
        completion(nullptr, why);
        return nullptr;
    }
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<HeldBytes>(held_, limits_.maxTotalBytes, limits_.maxBytes);
    platform::dispatchGlobal([request = songRequest(*url, limits_, cancelled), held,
                              completion = std::move(completion)]() mutable {
        request.bodyReceiver = [&held](const char* data, size_t size) {
            return held->append(data, size);
        };
        std::string error = fetchSong(request, [&held] { return held->bytes().empty(); });
        // Replaces whatever the aborted request reported with the real reason.
        if (held->refused()) error = "too much audio is held in memory (" + request.url + ")";
        request.bodyReceiver = nullptr;
        // The bytes stay counted for as long as anybody holds them.
        std::shared_ptr<const std::string> bytes;
        // This pointer leads to the string but shares ownership of the whole HeldBytes, so the
        // count drops only when the last copy of it goes.
        if (error.empty()) bytes = std::shared_ptr<const std::string>(held, &held->bytes());
        // Drops the task's own share; after a failure this frees the memory before the completion
        // is even queued.
        held.reset();
        platform::dispatchMain([completion = std::move(completion), bytes = std::move(bytes),
                                error] { completion(bytes, error); });
    });
    return cancelled;
}

WNAudioRetriever::CancelFlag WNAudioRetriever::retrieveAudioForSong(
    const std::shared_ptr<Song>& song, const std::optional<std::string>& url,
    FileCompletion completion) const {
    std::string why;
    if (missingSongOrURL(song, url, why)) {
        completion(std::nullopt, why);
        return nullptr;
    }
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // Worked out before the dispatch, so the task never touches the Song.
    std::string name = temporaryFileNameForSongID(song->songID().value_or(""));
    platform::dispatchGlobal([request = songRequest(*url, limits_, cancelled), name,
                              folderMutex = folderMutex_,
                              completion = std::move(completion)]() mutable {
        std::optional<std::string> path;
        std::string error, folder;
        int folderFd = openTemporaryFolder(folder, error);
        // The song is written into a file without a name, so that emptying
        // the folder for another download cannot touch it; it gets its name
        // once it is whole.
        int fileFd =
            folderFd < 0 ? -1 : ::openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (folderFd >= 0 && fileFd < 0)
            error = "cannot create a file in " + folder + ": " + std::strerror(errno);
        if (fileFd >= 0) {
            size_t written = 0;
            std::string writeError;
            request.bodyReceiver = [&](const char* data, size_t size) {
                if (!platform::writeAll(fileFd, data, size)) {
                    writeError = std::string("cannot write the song: ") + std::strerror(errno);
                    return false;
                }
                written += size;
                return true;
            };
            error = fetchSong(request, [&written] { return written == 0; });
            // The write error names the cause, so it wins over what the request reported after the
            // receiver stopped it.
            if (!writeError.empty()) error = writeError;
            request.bodyReceiver = nullptr;
        }
        // No error implies that both descriptors are open, since each failed open above has set
        // one. A failed download skips this block and leaves the earlier song in place.
        if (error.empty()) {
            std::lock_guard lock(*folderMutex);
            emptyFolder(folderFd, folder);
            std::string self = "/proc/self/fd/" + std::to_string(fileFd);
            // Linking through /proc with AT_SYMLINK_FOLLOW gives the unnamed file its name. linkat
            // never replaces an existing entry, so the folder has to be emptied first, or fetching
            // the same song twice would fail here.
            if (::linkat(AT_FDCWD, self.c_str(), folderFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                path = platform::joinPath(folder, name);
            } else {
                error = "cannot write " + platform::joinPath(folder, name) + ": " +
                        std::strerror(errno);
                platform::systemLogf("%s", error.c_str());
            }
        }
        // If the file was not linked, this close makes it vanish, so nothing partial needs
        // deleting.
        if (fileFd >= 0) ::close(fileFd);
        if (folderFd >= 0) ::close(folderFd);
        platform::dispatchMain([completion = std::move(completion), path = std::move(path), error] {
            completion(path, error);
        });
    });
    return cancelled;
}
