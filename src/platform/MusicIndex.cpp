#include "platform/MusicIndex.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mp4file.h>
#include <taglib/mp4properties.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/MediaNesting.h"
#include "platform/Paths.h"
#include "platform/Queue.h"
#include "platform/SystemLog.h"
#include "platform/UTF8.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

// ---- text ---------------------------------------------------------------

// The name with every byte that is not part of valid UTF-8 written as \xNN,
// so that a log line stays readable text.
std::string escapedName(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t n = UTF8::sequenceLength(s, i);
        if (n == 0) {
            out += format("\\x%02X", static_cast<unsigned char>(s[i]));
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

// A tag text as a result string: trimmed of NULs, cut to the cap at a
// character boundary; empty when there is nothing.
std::string resultText(const TagLib::String& text) {
    std::string s = text.to8Bit(true);
    s.erase(std::find(s.begin(), s.end(), '\0'), s.end());
    if (s.size() > kMusicIndexMaxTextBytes) {
        size_t cut = kMusicIndexMaxTextBytes;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s.resize(cut);
    }
    return s;
}

// ---- content sniffing -----------------------------------------------------

bool readAt(int fd, off_t offset, unsigned char* buf, size_t len) {
    return MediaNesting::readAt(fd, offset, buf, len);
}

struct FrameHeader {
    int version;  // 1, 2 or 25 (MPEG 2.5)
    int layer;    // 1..3
    int sampleRate;
    size_t length;
};

// Decodes an MPEG audio frame header; false for anything invalid.
bool parseFrameHeader(const unsigned char* h, FrameHeader& out) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
    int versionBits = (h[1] >> 3) & 3;
    int layerBits = (h[1] >> 1) & 3;
    int bitrateIndex = (h[2] >> 4) & 15;
    int rateIndex = (h[2] >> 2) & 3;
    int padding = (h[2] >> 1) & 1;
    if (versionBits == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 ||
        rateIndex == 3)
        return false;
    static const int kBitrates[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static const int kRates[3] = {44100, 48000, 32000};
    out.version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
    out.layer = 4 - layerBits;
    out.sampleRate = kRates[rateIndex] / (out.version == 1 ? 1 : out.version == 2 ? 2 : 4);
    long bitrate = kBitrates[out.version == 1 ? 0 : 1][out.layer - 1][bitrateIndex] * 1000L;
    if (out.layer == 1) {
        out.length = static_cast<size_t>((12 * bitrate / out.sampleRate + padding) * 4);
    } else {
        long factor = (out.layer == 3 && out.version != 1) ? 72 : 144;
        out.length = static_cast<size_t>(factor * bitrate / out.sampleRate + padding);
    }
    return out.length >= 4;
}

enum class Kind { None, MPEG, MP4 };

// Decides by the contents whether the file is MPEG audio or MPEG-4.
Kind sniff(int fd, off_t fileSize) {
    // One read covers the start of the file, and with a small ID3v2 tag
    // the first frames too; other bytes are read only when needed.
    constexpr size_t kHeadSize = 8192;
    unsigned char head[kHeadSize];
    size_t headLen = static_cast<size_t>(std::min<off_t>(fileSize, kHeadSize));
    if (headLen < 12 || !readAt(fd, 0, head, headLen)) return Kind::None;
    // Bytes [offset, offset + len) of the file, from `head` when it has them.
    unsigned char extra[8];
    auto bytesAt = [&](off_t offset, size_t len) -> const unsigned char* {
        if (offset < 0 || offset + static_cast<off_t>(len) > fileSize) return nullptr;
        if (offset + static_cast<off_t>(len) <= static_cast<off_t>(headLen)) return head + offset;
        return readAt(fd, offset, extra, len) ? extra : nullptr;
    };

    uint32_t boxSize =
        (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
    if (std::memcmp(head + 4, "ftyp", 4) == 0 && boxSize >= 8 &&
        static_cast<off_t>(boxSize) <= fileSize)
        return Kind::MP4;

    off_t start = 0;
    if (std::memcmp(head, "ID3", 3) == 0 && head[3] >= 2 && head[3] <= 4 &&
        ((head[6] | head[7] | head[8] | head[9]) & 0x80) == 0) {
        off_t size =
            (off_t(head[6]) << 21) | (off_t(head[7]) << 14) | (off_t(head[8]) << 7) | head[9];
        start = 10 + size + ((head[5] & 0x10) ? 10 : 0);
    }
    // Some writers leave padding after the tag that its size does not
    // count: look for the first frame within 4 KiB.
    constexpr size_t kWindow = 4096 + 4;
    unsigned char window[kWindow];
    size_t avail =
        static_cast<size_t>(std::max<off_t>(0, std::min<off_t>(kWindow, fileSize - start)));
    if (avail < 4) return Kind::None;
    const unsigned char* buf;
    if (start + static_cast<off_t>(avail) <= static_cast<off_t>(headLen)) {
        buf = head + start;
    } else if (readAt(fd, start, window, avail)) {
        buf = window;
    } else {
        return Kind::None;
    }
    for (size_t i = 0; i + 4 <= avail; ++i) {
        FrameHeader first;
        if (!parseFrameHeader(&buf[i], first)) continue;
        off_t next = start + static_cast<off_t>(i + first.length);
        if (next == fileSize) return Kind::MPEG;
        const unsigned char* h2 = bytesAt(next, 4);
        if (!h2) continue;
        FrameHeader second;
        if (parseFrameHeader(h2, second) && second.version == first.version &&
            second.layer == first.layer && second.sampleRate == first.sampleRate)
            return Kind::MPEG;
        if (std::memcmp(h2, "TAG", 3) == 0) return Kind::MPEG;
        const unsigned char* ape = bytesAt(next, 8);
        if (ape && std::memcmp(ape, "APETAGEX", 8) == 0) return Kind::MPEG;
    }
    return Kind::None;
}

bool hasCandidateExtension(const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (!dot || dot == name) return false;
    return strcasecmp(dot, ".mp3") == 0 || strcasecmp(dot, ".m4a") == 0 ||
           strcasecmp(dot, ".m4b") == 0;
}

void addTagAttributes(nlohmann::json& item, const TagLib::Tag* tag,
                      const TagLib::PropertyMap& properties) {
    if (!tag) return;
    auto putText = [&](const char* key, const TagLib::String& value) {
        std::string s = resultText(value);
        if (!s.empty()) item[key] = s;
    };
    putText(kMDItemTitle, tag->title());
    putText(kMDItemAlbum, tag->album());
    putText(kMDItemMusicalGenre, tag->genre());
    nlohmann::json authors = nlohmann::json::array();
    auto artists = properties.find("ARTIST");
    if (artists != properties.end()) {
        for (const auto& a : artists->second) {
            std::string s = resultText(a);
            if (!s.empty()) authors.push_back(s);
        }
    }
    if (authors.empty()) {
        std::string s = resultText(tag->artist());
        if (!s.empty()) authors.push_back(s);
    }
    if (!authors.empty()) item[kMDItemAuthors] = authors;
    unsigned year = tag->year();
    if (year >= 1 && year <= 9999) item[kMDItemRecordingYear] = year;
    unsigned track = tag->track();
    if (track >= 1 && track <= 99999) item[kMDItemAudioTrackNumber] = track;
}

// Whether the tag library may read the file: its atoms, or every ID3v2 tag
// it could find before the audio, nest within the cap. Otherwise the
// reason it is skipped.
std::optional<std::string> nestingProblem(int fd, off_t size, Kind kind) {
    using Result = MediaNesting::Result;
    Result result = Result::Within;
    if (kind == Kind::MP4) {
        result = MediaNesting::mp4Atoms(fd, size);
    } else {
        // A tag is looked for at the start and, after leading bytes that
        // are not audio, up to the first frames.
        constexpr size_t kScan = 8192;
        unsigned char head[kScan];
        size_t len = static_cast<size_t>(std::min<off_t>(size, kScan));
        if (!readAt(fd, 0, head, len)) len = 0;
        for (size_t i = 0; i + 3 <= len && result == Result::Within; ++i) {
            if (std::memcmp(head + i, "ID3", 3) == 0)
                result = MediaNesting::id3Tag(fd, static_cast<off_t>(i), size);
        }
    }
    if (result == Result::TooDeep)
        return format("its tags nest deeper than %d levels", MediaNesting::kMaxDepth);
    if (result == Result::Unchecked) return std::string("its tags are too large to check");
    return std::nullopt;
}

// The result for one candidate file, null when it is not audio or when it
// is skipped for good (`skipped` says why); nothing when it cannot be read
// now: errno set when it cannot be opened, else `skipped` says why.
std::optional<nlohmann::json> readItem(const std::string& path, std::string& skipped) {
    // Opened without blocking and checked after: the name may have become
    // a FIFO or a device since the walk looked at it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        skipped = "it is no longer a regular file";
        return std::nullopt;
    }
    off_t size = st.st_size;
    Kind kind = sniff(fd, size);
    if (kind == Kind::None) {
        ::close(fd);
        return nullptr;
    }
    if (auto problem = nestingProblem(fd, size, kind)) {
        ::close(fd);
        skipped = *problem;
        return nullptr;
    }
    // Read-only: the index never writes a user's file (and a file opened
    // for writing would report a change to the watch when closed). The
    // stream owns the descriptor from here on.
    TagLib::FileStream stream(fd, true);
    if (!stream.isOpen()) {
        ::close(fd);
        return nullptr;
    }
    nlohmann::json item = nlohmann::json::object();
    item[kMDItemPath] = path;
    if (kind == Kind::MPEG) {
        TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        if (!file.isValid()) return nullptr;
        addTagAttributes(item, file.tag(), file.properties());
    } else {
        TagLib::MP4::File file(&stream, true);
        auto* props = file.audioProperties();
        if (!file.isValid() || !props || props->sampleRate() <= 0) return nullptr;
        addTagAttributes(item, file.tag(), file.properties());
    }
    return item;
}

struct CacheEntry {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtimeNs;
    std::shared_ptr<const nlohmann::json> item;  // null: not audio
};

int64_t mtimeNanoseconds(const struct stat& st) {
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

// ---- worker -----------------------------------------------------------------

struct MusicIndex::Token {
    MusicIndex* owner = nullptr;
    uint64_t generation = 0;
};

struct MusicIndex::Impl {
    MusicIndexOptions options;
    std::vector<std::string> roots;
    std::shared_ptr<Token> token;  // read on the main queue only
    uint64_t generation = 0;

    std::thread thread;
    std::atomic<bool> stopping{false};
    int inotifyFd = -1;
    int wakeFd = -1;

    // Worker only:
    std::unordered_map<int, std::string> watches;  // wd -> folder path
    std::unordered_map<std::string, CacheEntry> cache;
    // Shared, never changed, with the main queue once posted.
    std::shared_ptr<const MusicIndex::ResultList> lastResults;
    bool lastComplete = true;
    bool needsPeriodicWalk = false;

    struct Walk {
        struct Found {
            const std::string* path;  // the key of its entry in `cache`
            std::shared_ptr<const nlohmann::json> item;
        };
        std::vector<Found> results;
        std::unordered_map<std::string, CacheEntry> cache;
        std::set<std::pair<dev_t, ino_t>> visited;
        std::vector<std::pair<dev_t, ino_t>> ancestors;
        std::set<int> watched;
        bool complete = true;
        bool watchLimitHit = false;
        std::set<std::string> notes;
    };
    std::set<std::string> previousNotes;

    ~Impl() {
        if (inotifyFd >= 0) ::close(inotifyFd);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void run();
    bool walkAll(Walk& walk);
    void walkFolder(Walk& walk, const std::string& path, bool isRoot);
    void watch(Walk& walk, const std::string& path);
    void handleFile(Walk& walk, const std::string& path, const struct stat& st);
    void post(bool first);
    // Logs a line about the walk unless the previous walk logged it too, so
    // that periodic walks do not repeat the same lines.
    void note(Walk& walk, const std::string& line);
    enum class Wait { Stopped, TimedOut, Changed, Nothing };
    // Waits up to `timeoutMs` (negative: without end) for inotify events
    // and reads all that are queued. Nothing: only events that need no walk
    // (a watch removed) came.
    Wait waitForEvents(int timeoutMs);
};

void MusicIndex::Impl::watch(Walk& walk, const std::string& path) {
    if (walk.watchLimitHit) return;
    if (options.maxWatches != 0 && walk.watched.size() >= options.maxWatches) {
        walk.watchLimitHit = true;
    } else {
        int wd = inotify_add_watch(inotifyFd, path.c_str(), kWatchMask);
        if (wd >= 0) {
            walk.watched.insert(wd);
            watches[wd] = path;
            return;
        }
        if (errno != ENOSPC) {
            note(walk,
                 format("music index: cannot watch %s: %s", path.c_str(), std::strerror(errno)));
            return;
        }
        walk.watchLimitHit = true;
    }
    note(walk,
         format("music index: inotify watch limit reached at %s; changes in folders not watched "
                "are found by a new scan every %.1f s",
                path.c_str(), options.fallbackRescanInterval.count() / 1000.0));
}

void MusicIndex::Impl::note(Walk& walk, const std::string& line) {
    if (walk.notes.insert(line).second && previousNotes.count(line) == 0) systemLog(line);
}

void MusicIndex::Impl::handleFile(Walk& walk, const std::string& path, const struct stat& st) {
    auto it = cache.find(path);
    if (it != cache.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
        it->second.size == st.st_size && it->second.mtimeNs == mtimeNanoseconds(st)) {
        auto placed = walk.cache.emplace(path, std::move(it->second)).first;
        if (placed->second.item) walk.results.push_back({&placed->first, placed->second.item});
        return;
    }
    std::string skipped;
    std::optional<nlohmann::json> read = readItem(path, skipped);
    if (!read) {
        // Not cached: it is read again once it can be opened.
        note(walk, skipped.empty()
                       ? format("music index: skipping unreadable file %s: %s", path.c_str(),
                                std::strerror(errno))
                       : format("music index: skipping %s: %s", path.c_str(), skipped.c_str()));
        return;
    }
    // Cached as not audio: logged once, read again only once changed.
    if (!skipped.empty())
        note(walk, format("music index: skipping %s: %s", path.c_str(), skipped.c_str()));
    std::shared_ptr<const nlohmann::json> item;
    if (!read->is_null()) item = std::make_shared<const nlohmann::json>(std::move(*read));
    auto placed =
        walk.cache
            .emplace(path, CacheEntry{st.st_dev, st.st_ino, st.st_size, mtimeNanoseconds(st), item})
            .first;
    if (item) walk.results.push_back({&placed->first, std::move(item)});
}

void MusicIndex::Impl::walkFolder(Walk& walk, const std::string& path, bool isRoot) {
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        if (isRoot) {
            walk.complete = false;
            note(walk,
                 format("music index: music folder %s is missing or unreadable (%s); files below "
                        "it are not reported as gone",
                        path.c_str(), std::strerror(errno)));
        } else {
            note(walk, format("music index: skipping unreadable folder %s: %s", path.c_str(),
                              std::strerror(errno)));
        }
        return;
    }
    watch(walk, path);
    std::vector<std::string> subfolders;
    while (!stopping.load(std::memory_order_relaxed)) {
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (!entry) break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        unsigned char type = entry->d_type;
        bool maybeFolder = type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN;
        bool candidate =
            (type == DT_REG || type == DT_LNK || type == DT_UNKNOWN) && hasCandidateExtension(name);
        if (!maybeFolder && !candidate) continue;
        std::string child = joinPath(path, name);
        struct stat st;
        if (stat(child.c_str(), &st) != 0) continue;  // dangling link, raced away
        if (S_ISDIR(st.st_mode)) {
            if (name[0] == '.') continue;
            if (!UTF8::isValid(name)) {
                note(walk,
                     format("music index: skipping folder with a name that is not UTF-8: %s/%s",
                            path.c_str(), escapedName(name).c_str()));
                continue;
            }
            subfolders.push_back(std::move(child));
        } else if (S_ISREG(st.st_mode) && hasCandidateExtension(name)) {
            if (!UTF8::isValid(name)) {
                note(walk, format("music index: skipping file with a name that is not UTF-8: %s/%s",
                                  path.c_str(), escapedName(name).c_str()));
                continue;
            }
            handleFile(walk, child, st);
        }
    }
    closedir(dir);
    for (const auto& sub : subfolders) {
        if (stopping.load(std::memory_order_relaxed)) return;
        struct stat st;
        if (stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        auto key = std::make_pair(st.st_dev, st.st_ino);
        if (std::find(walk.ancestors.begin(), walk.ancestors.end(), key) != walk.ancestors.end()) {
            note(walk, format("music index: skipping symbolic link loop at %s", sub.c_str()));
            continue;
        }
        if (!walk.visited.insert(key).second) continue;  // reached before by another link
        walk.ancestors.push_back(key);
        walkFolder(walk, sub, false);
        walk.ancestors.pop_back();
    }
}

bool MusicIndex::Impl::walkAll(Walk& walk) {
    for (const auto& root : roots) {
        struct stat st;
        if (stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            auto key = std::make_pair(st.st_dev, st.st_ino);
            if (!walk.visited.insert(key).second) continue;
            walk.ancestors.assign(1, key);
            walkFolder(walk, root, true);
        } else {
            walk.complete = false;
            note(walk,
                 format("music index: music folder %s is missing or not a folder; files below it "
                        "are not reported as gone",
                        root.c_str()));
        }
        if (stopping.load()) return false;
    }
    if (stopping.load()) return false;
    // Folders no longer walked are no longer watched.
    for (auto it = watches.begin(); it != watches.end();) {
        if (walk.watched.count(it->first) == 0) {
            inotify_rm_watch(inotifyFd, it->first);
            it = watches.erase(it);
        } else {
            ++it;
        }
    }
    std::sort(walk.results.begin(), walk.results.end(),
              [](const Walk::Found& a, const Walk::Found& b) { return *a.path < *b.path; });
    cache = std::move(walk.cache);
    previousNotes = std::move(walk.notes);
    needsPeriodicWalk = walk.watchLimitHit || !walk.complete;
    return true;
}

void MusicIndex::Impl::post(bool first) {
    std::weak_ptr<Token> weak = token;
    uint64_t gen = generation;
    dispatchMain([weak, gen, results = lastResults, complete = lastComplete, first]() {
        auto t = weak.lock();
        if (!t || !t->owner || t->generation != gen) return;
        t->owner->deliver(results, complete, first);
    });
}

MusicIndex::Impl::Wait MusicIndex::Impl::waitForEvents(int timeoutMs) {
    struct pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r;
    do {
        r = poll(fds, 2, timeoutMs);
    } while (r < 0 && errno == EINTR && !stopping.load());
    if (stopping.load()) return Wait::Stopped;
    if (r == 0) return Wait::TimedOut;
    if (r < 0 || !(fds[0].revents & POLLIN)) return Wait::Nothing;
    alignas(struct inotify_event) char buf[16384];
    bool changed = false;
    for (;;) {
        ssize_t n = read(inotifyFd, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(p);
            if (ev->mask & IN_Q_OVERFLOW) {
                systemLog("music index: inotify queue overflowed; scanning again");
                changed = true;
            } else if (!(ev->mask & IN_IGNORED)) {
                changed = true;
            }
            p += sizeof(struct inotify_event) + ev->len;
        }
    }
    return changed ? Wait::Changed : Wait::Nothing;
}

void MusicIndex::Impl::run() {
    bool first = true;
    while (!stopping.load()) {
        Walk walk;
        if (!walkAll(walk)) return;
        auto list = std::make_shared<MusicIndex::ResultList>();
        list->reserve(walk.results.size());
        for (auto& found : walk.results) list->push_back(std::move(found.item));
        // An unchanged file keeps its item object, so comparing the
        // pointers finds every change.
        bool changed =
            first || walk.complete != lastComplete || !lastResults || *list != *lastResults;
        if (changed) {
            lastResults = std::move(list);
            lastComplete = walk.complete;
            post(first);
        }
        first = false;
        // Wait for a change, or for the periodic walk when one is needed.
        int period =
            needsPeriodicWalk ? static_cast<int>(options.fallbackRescanInterval.count()) : -1;
        Wait w;
        do {
            w = waitForEvents(period);
        } while (w == Wait::Nothing);
        if (w == Wait::Stopped) return;
        if (w == Wait::TimedOut) continue;
        // Debounce: walk once the folders have been quiet for a while.
        auto start = Clock::now();
        auto deadline = start + options.debounce;
        auto latest = start + options.debounce * 10;
        for (;;) {
            auto now = Clock::now();
            if (now >= deadline) break;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            w = waitForEvents(static_cast<int>(ms.count()) + 1);
            if (w == Wait::Stopped) return;
            if (w == Wait::Changed) deadline = std::min(Clock::now() + options.debounce, latest);
        }
    }
}

// ---- public side ------------------------------------------------------------

MusicIndex::MusicIndex(MusicIndexOptions options)
    : options_(options), token_(std::make_shared<Token>()) {
    token_->owner = this;
}

MusicIndex::~MusicIndex() {
    stop();
    token_->owner = nullptr;
}

void MusicIndex::setSearchScopes(std::vector<std::string> folders) { scopes_ = std::move(folders); }

void MusicIndex::setDidFinishGatheringHandler(Handler handler) {
    didFinishGathering_ = std::move(handler);
}

void MusicIndex::setDidUpdateHandler(Handler handler) { didUpdate_ = std::move(handler); }

bool MusicIndex::isStarted() const { return impl_ != nullptr; }

bool MusicIndex::start() {
    if (impl_) {
        systemLog("music index: start while already started");
        return false;
    }
    auto impl = std::make_unique<Impl>();
    impl->options = options_;
    impl->roots = scopes_.empty() ? std::vector<std::string>{homeDirectory()} : scopes_;
    impl->token = token_;
    impl->generation = ++token_->generation;
    impl->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotifyFd < 0) {
        systemLogf("music index: cannot create an inotify instance: %s", std::strerror(errno));
        return false;
    }
    impl->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wakeFd < 0) {
        systemLogf("music index: cannot create an event descriptor: %s", std::strerror(errno));
        return false;
    }
    results_ = std::make_shared<const ResultList>();
    complete_ = true;
    try {
        Impl* raw = impl.get();
        impl->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        systemLogf("music index: cannot start its thread: %s", e.what());
        return false;
    }
    impl_ = std::move(impl);
    return true;
}

void MusicIndex::stop() {
    if (!impl_) return;
    ++token_->generation;  // drops a delivery already queued
    impl_->stopping.store(true);
    uint64_t one = 1;
    ssize_t ignored = write(impl_->wakeFd, &one, sizeof one);
    (void)ignored;
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_.reset();
}

void MusicIndex::deliver(std::shared_ptr<const ResultList> results, bool complete, bool first) {
    results_ = std::move(results);
    complete_ = complete;
    Handler& handler = first ? didFinishGathering_ : didUpdate_;
    if (handler) {
        Handler copy = handler;  // the handler may replace itself
        copy(*this);
    }
}

}  // namespace platform
