/*
 * Finds the library file through the preferences, has it read into an index and answers song
 * lookups from that index. An update resolves the path and reads the file without holding the
 * mutex, then stores the index, the ID and the state together under it. Lookups take a shared
 * pointer to the constant index and search it without the lock. When a file cannot be read its
 * path is forgotten, so the next request goes through the candidates again.
 */
#include "iTunes/WNITunesLibraryAdapter.h"

#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXString.h"
#include "OrvelDB/QXKit/QXUnicode.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"

namespace {

constexpr const char* kRecentPathsKey = "iTunesRecentDatabasePaths";
constexpr const char* kRecentURLsKey = "iTunesRecentDatabases";

bool isRegularFile(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts as one.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> homeOfUser(const std::string& user) {
    // getpwnam_r puts the strings that the entry points to into this buffer, so the home directory
    // must be copied out before the buffer goes. An unknown user is no error code but a null
    // result.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

}  // namespace

WNITunesLibraryAdapter& WNITunesLibraryAdapter::sharedWNITunesLibraryAdapter() {
    static auto* shared = new WNITunesLibraryAdapter(platform::Preferences::standard());
    return *shared;
}

WNITunesLibraryAdapter::WNITunesLibraryAdapter(platform::Preferences& preferences)
    : preferences_(preferences) {}

void WNITunesLibraryAdapter::updateLibraryInformationIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // Checked and set under one lock, so two callers cannot both queue a read. After "no
        // library found" the request goes on and tries again.
        if (state_ == State::parsed || state_ == State::parsing) return;
        state_ = State::parsing;
    }
    platform::globalQueue().async([this] { updateLibraryInformation(); });
}

void WNITunesLibraryAdapter::updateLibraryInformation() {
    {
        std::lock_guard lock(mutex_);
        // A repeated read leaves the state at parsed, since the earlier index can still be used
        // until this read ends.
        if (state_ != State::parsed) state_ = State::parsing;
    }
    // Called with the mutex released, because it locks the same mutex, which is not recursive.
    auto path = pathToPreferediTunesLibrary();
    std::optional<WNITunesLibraryContents> contents;
    try {
        if (path) contents = WNITunesLibraryReader::readLibraryFile(*path);
    } catch (const std::exception& e) {  // no allocation failure ends the process
        // The contents stay empty and the code below treats this as a failed read. Without that
        // the state would remain at parsing and updateLibraryInformationIfNeeded would refuse
        // every later request.
        QXLogError("iTunes library: %s", e.what());
    }
    if (path && !contents) forgetPath(*path);  // another candidate may do next time
    // Taken only after forgetPath, which needs the mutex itself.
    std::lock_guard lock(mutex_);
    if (!contents) {
        library_.reset();
        state_ = State::noLibraryFound;
        return;
    }
    // Replaces the pointer, not the index behind it, so a lookup that already holds the old index
    // finishes on it undisturbed.
    library_ = std::make_shared<const WNITunesLibraryIndex>(std::move(contents->index));
    if (!libraryID_) libraryID_ = std::move(contents->libraryID);
    state_ = State::parsed;
}

WNITunesLibraryAdapter::State WNITunesLibraryAdapter::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::shared_ptr<const WNITunesLibraryIndex> WNITunesLibraryAdapter::library() const {
    std::lock_guard lock(mutex_);
    return library_;
}

bool WNITunesLibraryAdapter::isSongInLibrary(const std::optional<std::string>& artist,
                                             const std::optional<std::string>& album,
                                             const std::optional<std::string>& title) const {
    if (!artist || !album || !title) return false;
    // Holds its own reference, so the index cannot vanish if another thread stores a new one
    // during the lookup.
    auto index = library();
    if (!index) return false;
    // The reader stores its keys through the same lower-case function; both sides must fold alike
    // or nothing matches.
    auto a = index->find(QXUnicode::lowercase(*artist));
    if (a == index->end()) return false;
    auto b = a->second.find(QXUnicode::lowercase(*album));
    if (b == a->second.end()) return false;
    return b->second.count(QXUnicode::lowercase(*title)) > 0;
}

std::optional<WNITunesLibraryIndex> WNITunesLibraryAdapter::tracksFromiTunesLibraryFileAtPath(
    const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    auto contents = WNITunesLibraryReader::readLibraryFile(*path);
    if (!contents) return std::nullopt;
    return std::move(contents->index);
}

std::optional<std::string> WNITunesLibraryAdapter::pathToPreferediTunesLibrary() {
    {
        std::lock_guard lock(mutex_);
        if (pathToPreferredLibrary_) return pathToPreferredLibrary_;
    }
    if (!preferences_.object(kRecentPathsKey) && !preferences_.object(kRecentURLsKey)) {
        QXLogWithLevel(2, "Couldn't read user defaults for domain com.apple.iApps");
        return std::nullopt;
    }
    std::optional<std::string> winner;
    for (const auto& entry : preferences_.stringArrayForKey(kRecentPathsKey)) {
        std::string path = standardizedPath(entry);
        if (isRegularFile(path)) {
            winner = path;
            break;
        }
    }
    if (!winner) {
        for (const auto& entry : preferences_.stringArrayForKey(kRecentURLsKey)) {
            auto path = pathOfFileURL(entry);
            if (path && isRegularFile(*path)) {
                winner = path;
                break;
            }
        }
    }
    if (!winner) return std::nullopt;
    std::lock_guard lock(mutex_);
    // The files were checked without the lock, so another thread may have kept a path meanwhile.
    // The first one kept wins, and both callers get it.
    if (!pathToPreferredLibrary_) pathToPreferredLibrary_ = winner;
    return pathToPreferredLibrary_;
}

std::optional<std::string> WNITunesLibraryAdapter::libraryID() {
    {
        std::lock_guard lock(mutex_);
        if (libraryID_) return libraryID_;
    }
    auto path = pathToPreferediTunesLibrary();
    if (!path) return std::nullopt;
    auto contents = WNITunesLibraryReader::readLibraryFile(*path);
    if (!contents) {
        forgetPath(*path);
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    // An ID stored by another thread during the read is kept in preference to this one.
    if (!libraryID_) libraryID_ = std::move(contents->libraryID);
    return libraryID_;
}

void WNITunesLibraryAdapter::forgetPath(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Compared first, so that a different path chosen by another thread since the failure is not
    // thrown away.
    if (pathToPreferredLibrary_ == path) pathToPreferredLibrary_.reset();
}

std::string WNITunesLibraryAdapter::standardizedPath(const std::string& path) {
    std::string expanded = path;
    if (!path.empty() && path[0] == '~') {
        // For "~user/Music" the slash is at 5, the user is the 4 characters after the tilde and
        // "/Music" is appended to the home. For "~" alone there is no slash and the user is empty,
        // which means the current home.
        size_t slash = path.find('/');
        std::string user =
            path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        std::optional<std::string> home =
            user.empty() ? std::optional<std::string>(platform::homeDirectory()) : homeOfUser(user);
        // Without a known home the text stays as it was, tilde included.
        if (home) expanded = *home + (slash == std::string::npos ? "" : path.substr(slash));
    }
    if (expanded.empty()) return expanded;
    // Works on the text alone and resolves no links: "/a/./b/../c/" becomes "/a/c/", then loses
    // its last slash. The size check keeps the root "/" whole.
    std::string normal = std::filesystem::path(expanded).lexically_normal().string();
    if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

std::optional<std::string> WNITunesLibraryAdapter::pathOfFileURL(const std::string& url) {
    constexpr std::string_view kScheme = "file://";
    if (url.size() < kScheme.size() ||
        QXUnicode::lowercase(url.substr(0, kScheme.size())) != kScheme) {
        return std::nullopt;
    }
    std::string rest = url.substr(kScheme.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string host = QXUnicode::lowercase(rest.substr(0, slash));
    if (!host.empty() && host != "localhost") return std::nullopt;
    std::string encoded = rest.substr(slash);
    // Cut before decoding, so that an escaped "%3F" or "%23" remains part of the file name.
    if (size_t end = encoded.find_first_of("?#"); end != std::string::npos) encoded.resize(end);
    auto decoded = QXString::stringByReplacingURLPercentEscapes(encoded);
    // A decoded null character would end the path early in C calls such as stat, which would then
    // check another file than the string names.
    if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
    return standardizedPath(*decoded);
}
