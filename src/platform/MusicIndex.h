// The music index: a live query for the MP3 and MPEG-4 audio files below a
// set of folders. It walks the folders, reads each audio file's tags and
// watches every folder it walked (inotify); changes are debounced into one
// new full walk. Each walk ends in a result list handed to the main queue.
//
// Which files are songs: a regular file (or a symbolic link to one) whose
// name ends in .mp3, .m4a or .m4b (any case), and whose contents are then
// checked: MPEG audio (after any ID3v2 tag, two consecutive valid frame
// headers, or one that ends the file or meets an ID3v1/APE tag) or an
// MPEG-4 file (an "ftyp" box first) holding a sound track. The name alone
// never makes a song: a text file called x.mp3 is not one. The name test
// comes first so that the contents of unrelated files are never opened.
//
// Walking rules: folders whose name starts with "." are skipped below the
// roots (a root itself may be hidden); symbolic links are followed, a link
// back into its own ancestry is a loop and skipped with a log line, and a
// folder reached a second time by another link is walked once; a folder or
// audio file that cannot be opened and an entry whose name is not valid
// UTF-8 are skipped with a log line (a line is not repeated by the next
// walk while the cause stays). A root that is missing or cannot be opened makes
// the result list incomplete (`resultsAreComplete`): its files are absent
// from the list because they could not be seen, not because they are gone.
//
// Live updates: any change in a watched folder (created, deleted, moved,
// written, attributes changed) starts a quiet period (`debounce`, about a
// second, restarted by later events but never longer than ten times that
// in all); then one new full walk runs. A kernel queue overflow is treated
// like any other change (a new full walk). When the watch limit is reached
// the folders beyond it are not watched: the walk logs it and the index
// then walks again every `fallbackRescanInterval`; it does the same while
// a root is unreachable, so a folder that is mounted again is found.
// Tag reads are cached by path, device, inode, size and modification time,
// so a new walk reads only new or changed files.
//
// Threads: the walking and watching run on a worker thread of the index's
// own, the tag reading on a few more (`readThreads`); the main queue only
// receives finished result lists.
// Every operation of this class and both handlers belong to the main queue
// (the thread that drains it); the object must be destroyed there too.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace platform {

// The attribute names of a result. A result is a JSON object holding the
// attributes that the file has; a missing tag leaves its member out:
inline constexpr const char* kMDItemTitle = "kMDItemTitle";                  // string
inline constexpr const char* kMDItemPath = "kMDItemPath";                    // string, always
inline constexpr const char* kMDItemRecordingYear = "kMDItemRecordingYear";  // integer
inline constexpr const char* kMDItemMusicalGenre = "kMDItemMusicalGenre";    // string
inline constexpr const char* kMDItemAlbum = "kMDItemAlbum";                  // string
inline constexpr const char* kMDItemAuthors = "kMDItemAuthors";  // non-empty array of strings
inline constexpr const char* kMDItemAudioTrackNumber = "kMDItemAudioTrackNumber";  // integer
// The file that was read for the result, links followed: its device and
// inode numbers (unsigned integers, always present). They tell whether the
// path still names that file.
inline constexpr const char* kMDItemFileDevice = "kMDItemFileDevice";
inline constexpr const char* kMDItemFileInode = "kMDItemFileInode";
// Strings are valid UTF-8, not empty and at most kMusicIndexMaxTextBytes
// bytes (longer tag texts are cut at a character boundary). Years are
// 1..9999 and track numbers 1..99999; other values count as missing.
inline constexpr size_t kMusicIndexMaxTextBytes = 1024;

struct MusicIndexOptions {
    // Quiet period after a change before the next walk.
    std::chrono::milliseconds debounce{1000};
    // Walk period while watches are missing (limit reached) or a root is
    // unreachable.
    std::chrono::milliseconds fallbackRescanInterval{60000};
    // Tests: behave as if the kernel refused watches beyond this number
    // (0: only the kernel's own limit).
    size_t maxWatches = 0;
    // Threads reading files during a walk (0: one per processor, at most
    // eight). The result list and the log do not depend on it.
    size_t readThreads = 0;
};

class MusicIndex {
  public:
    // Called on the main queue with the index, after `resultCount` and
    // `resultAtIndex` show the new list.
    using Handler = std::function<void(MusicIndex&)>;

    explicit MusicIndex(MusicIndexOptions options = {});
    ~MusicIndex();  // stops the worker (waits for it)
    MusicIndex(const MusicIndex&) = delete;
    MusicIndex& operator=(const MusicIndex&) = delete;

    // The folders to search. Empty (the default): the user's home folder.
    // Takes effect at the next `start`.
    void setSearchScopes(std::vector<std::string> folders);
    const std::vector<std::string>& searchScopes() const { return scopes_; }

    // `didFinishGathering` follows the first walk after each `start`;
    // `didUpdate` follows every later walk whose result list or
    // completeness differs from the previous one.
    void setDidFinishGatheringHandler(Handler handler);
    void setDidUpdateHandler(Handler handler);

    // Starts the worker with the current scope; the result list is emptied.
    // False, with a log line, when the index is already started or the
    // kernel refused an inotify instance or the worker thread.
    bool start();
    // Stops the worker and waits for it; the last result list stays. A
    // walk it had finished but not yet delivered is dropped. Does nothing
    // when stopped.
    void stop();
    bool isStarted() const;

    // The latest delivered list, sorted by path.
    size_t resultCount() const { return results_->size(); }
    // Throws std::out_of_range for an index past the end.
    const nlohmann::json& resultAtIndex(size_t index) const { return *results_->at(index); }
    // False when a root of the latest delivered walk was missing or could
    // not be opened.
    bool resultsAreComplete() const { return complete_; }

    struct Impl;  // the worker's state (MusicIndex.cpp)
    // Items are never changed once made; the worker and the main queue
    // share them.
    using ResultList = std::vector<std::shared_ptr<const nlohmann::json>>;

  private:
    struct Token;
    void deliver(std::shared_ptr<const ResultList> results, bool complete, bool first);

    MusicIndexOptions options_;
    std::vector<std::string> scopes_;
    Handler didFinishGathering_;
    Handler didUpdate_;
    std::shared_ptr<const ResultList> results_ = std::make_shared<const ResultList>();
    bool complete_ = true;
    std::shared_ptr<Token> token_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
