#include "platform/MusicIndex.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/MusicFolderWatcher.h"
#include "platform/MusicTagReadPool.h"
#include "platform/MusicTagReader.h"
#include "platform/Paths.h"
#include "platform/Queue.h"
#include "platform/SystemLog.h"
#include "platform/UTF8.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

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

struct CacheEntry {
    MusicTagReadPool::Identity identity;
    std::shared_ptr<const nlohmann::json> item;  // null: not audio
};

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
    MusicFolderWatcher watcher;  // `wake` from the main queue, else worker only

    // Worker only:
    std::unordered_map<std::string, CacheEntry> cache;
    // Shared, never changed, with the main queue once posted.
    std::shared_ptr<const MusicIndex::ResultList> lastResults;
    bool lastComplete = true;
    bool needsPeriodicWalk = false;

    struct Walk {
        Walk(size_t readThreads, MusicTagReadPool::Known known)
            : reads(readThreads, std::move(known)) {}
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
        // Files are looked at and read by the pool while the walk goes on
        // (the previous walk's `cache` is only read meanwhile). Until they
        // are all back, what the walk found waits here in walk order (log
        // lines and files alike), so that the outcome and the log are those
        // of a walk that read each file in turn.
        MusicTagReadPool reads;
        struct Step {
            std::string line;  // to log, when not a file
            bool isFile = false;
            size_t ticket = 0;
        };
        std::vector<Step> steps;
    };
    std::set<std::string> previousNotes;

    void run();
    bool walkAll(Walk& walk);
    void walkFolder(Walk& walk, const std::string& path, bool isRoot);
    void watch(Walk& walk, const std::string& path);
    void handleFile(Walk& walk, std::string path);
    // Takes back, in walk order, what the pool read and the lines logged
    // meanwhile; false when the index stops first.
    bool finishReads(Walk& walk);
    void finishFile(Walk& walk, MusicTagReadPool::Outcome outcome);
    // Whether the file is unchanged since the previous walk (any thread).
    bool isKnown(const std::string& path, const MusicTagReadPool::Identity& identity,
                 std::shared_ptr<const nlohmann::json>& item) const;
    void post(bool first);
    // Logs a line about the walk unless the previous walk logged it too, so
    // that periodic walks do not repeat the same lines. While files are
    // being read the line waits its turn behind them.
    void note(Walk& walk, const std::string& line);
    void logNote(Walk& walk, const std::string& line);
    using Wait = MusicFolderWatcher::Wait;
    Wait waitForEvents(int timeoutMs) { return watcher.wait(timeoutMs, stopping); }
};

void MusicIndex::Impl::watch(Walk& walk, const std::string& path) {
    if (walk.watchLimitHit) return;
    if (options.maxWatches != 0 && walk.watched.size() >= options.maxWatches) {
        walk.watchLimitHit = true;
    } else {
        int wd = watcher.add(path);
        if (wd >= 0) {
            walk.watched.insert(wd);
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
    if (walk.steps.empty()) {
        logNote(walk, line);
    } else {
        Walk::Step step;
        step.line = line;
        walk.steps.push_back(std::move(step));
    }
}

void MusicIndex::Impl::logNote(Walk& walk, const std::string& line) {
    if (walk.notes.insert(line).second && previousNotes.count(line) == 0) systemLog(line);
}

void MusicIndex::Impl::handleFile(Walk& walk, std::string path) {
    Walk::Step step;
    step.isFile = true;
    step.ticket = walk.reads.queue(std::move(path));
    walk.steps.push_back(std::move(step));
}

bool MusicIndex::Impl::isKnown(const std::string& path, const MusicTagReadPool::Identity& identity,
                               std::shared_ptr<const nlohmann::json>& item) const {
    auto it = cache.find(path);
    if (it == cache.end() || !(it->second.identity == identity)) return false;
    item = it->second.item;
    return true;
}

bool MusicIndex::Impl::finishReads(Walk& walk) {
    for (auto& step : walk.steps) {
        if (stopping.load(std::memory_order_relaxed)) return false;
        if (step.isFile) {
            finishFile(walk, walk.reads.take(step.ticket));
        } else {
            logNote(walk, step.line);
        }
    }
    walk.steps.clear();
    return true;
}

void MusicIndex::Impl::finishFile(Walk& walk, MusicTagReadPool::Outcome outcome) {
    if (!outcome.found) return;
    CacheEntry entry{outcome.identity, std::move(outcome.knownItem)};
    if (!outcome.known) {
        const std::string& path = outcome.path;
        const std::string& skipped = outcome.skipped;
        if (!outcome.item) {
            // Not cached: it is read again once it can be opened.
            logNote(walk, skipped.empty() ? format("music index: skipping unreadable file %s: %s",
                                                   path.c_str(), std::strerror(outcome.error))
                                          : format("music index: skipping %s: %s", path.c_str(),
                                                   skipped.c_str()));
            return;
        }
        // Cached as not audio: logged once, read again only once changed.
        if (!skipped.empty())
            logNote(walk, format("music index: skipping %s: %s", path.c_str(), skipped.c_str()));
        if (!outcome.item->is_null()) {
            // The identity checked by the cache is the one named here, so
            // a cached item always names the file it was read from.
            (*outcome.item)[kMDItemFileDevice] = static_cast<uint64_t>(outcome.identity.dev);
            (*outcome.item)[kMDItemFileInode] = static_cast<uint64_t>(outcome.identity.ino);
            entry.item = std::make_shared<const nlohmann::json>(std::move(*outcome.item));
        }
    }
    auto placed = walk.cache.emplace(std::move(outcome.path), std::move(entry)).first;
    if (placed->second.item) walk.results.push_back({&placed->first, placed->second.item});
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
        bool candidate = (type == DT_REG || type == DT_LNK || type == DT_UNKNOWN) &&
                         MusicTagReader::hasCandidateExtension(name);
        if (!maybeFolder && !candidate) continue;
        std::string child = joinPath(path, name);
        // A regular file needs no look to be told from a folder: the thread
        // that reads it looks at it.
        mode_t mode = S_IFREG;
        if (type != DT_REG) {
            struct stat st;
            if (stat(child.c_str(), &st) != 0) continue;  // dangling link, raced away
            mode = st.st_mode;
        }
        if (S_ISDIR(mode)) {
            if (name[0] == '.') continue;
            if (!UTF8::isValid(name)) {
                note(walk,
                     format("music index: skipping folder with a name that is not UTF-8: %s/%s",
                            path.c_str(), escapedName(name).c_str()));
                continue;
            }
            subfolders.push_back(std::move(child));
        } else if (S_ISREG(mode) && MusicTagReader::hasCandidateExtension(name)) {
            if (!UTF8::isValid(name)) {
                note(walk, format("music index: skipping file with a name that is not UTF-8: %s/%s",
                                  path.c_str(), escapedName(name).c_str()));
                continue;
            }
            handleFile(walk, std::move(child));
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
    if (!finishReads(walk) || stopping.load()) return false;
    // Folders no longer walked are no longer watched.
    watcher.keepOnly(walk.watched);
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

void MusicIndex::Impl::run() {
    bool first = true;
    while (!stopping.load()) {
        Walk walk(MusicTagReadPool::threadCount(options.readThreads),
                  [this](const std::string& path, const MusicTagReadPool::Identity& identity,
                         std::shared_ptr<const nlohmann::json>& item) {
                      return isKnown(path, identity, item);
                  });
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
    if (!impl->watcher.open()) return false;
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
    impl_->watcher.wake();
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
