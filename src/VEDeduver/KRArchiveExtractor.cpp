#include "VEDeduver/KRArchiveExtractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "VEDeduver/KRFileDescriptor.h"
#include "VEDeduver/KRSafePath.h"

namespace {

using Fd = KRFileDescriptor;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::mutex hookMutex;
std::function<void(const std::string&)> willWriteHook;  // guarded by hookMutex

std::function<void(uint64_t)> takenBytesHook;  // guarded by hookMutex

void reportTakenBytes(uint64_t bytes) {
    std::function<void(uint64_t)> hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = takenBytesHook;
    }
    if (hook) hook(bytes);
}

void willWrite(const std::string& name) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = willWriteHook;
    }
    if (hook) hook(name);
}

std::string joined(const std::vector<std::string>& components, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + components[i];
    return out;
}

using Archive = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string errorOf(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

constexpr const char* kNotGzip = "not a gzip-compressed tar archive";

// True when the file's first bytes are not those of a gzip stream (1f 8b);
// false also when it cannot be read (libarchive says why).
bool isNotGzip(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    unsigned char magic[2] = {0, 0};
    ssize_t n = ::read(fd.get(), magic, sizeof magic);
    return n >= 0 && !(n == 2 && magic[0] == 0x1f && magic[1] == 0x8b);
}

// The archive's tar stream: the gzip layer is undone by one libarchive
// reader (its "raw" format hands out the decompressed bytes) and the tar
// entries are read by a second one, which takes those bytes only through
// this object. So what the tar reader takes is counted as it takes it, and
// while it reads an entry's headers it gets no more than they are allowed:
// the tar reader follows chains of headers by itself (pax and long-name
// headers, the extension blocks of an old GNU sparse map, a sparse map at
// the start of a file's data), keeping what they say in memory, before it
// hands over the entry.
class TarStream {
  public:
    // Opens the gzip layer of the archive at `path`; the tar reader is
    // opened with the first header. None with the reason when the file is
    // not gzip-compressed (nothing of it is unpacked then) or unreadable.
    static std::unique_ptr<TarStream> open(const std::string& path, std::string& reason) {
        std::unique_ptr<TarStream> stream(new TarStream);
        archive* gz = stream->gzip_.get();
        if (!gz || !stream->tar_) {
            reason = "out of memory";
            return nullptr;
        }
        archive_read_support_format_raw(gz);
        // One gzip layer and nothing else: what the release script writes.
        // libarchive chooses the filters when it opens the archive, before
        // anything of it is unpacked; without a filter for them, other
        // compressions are taken as they are (the raw format takes
        // anything) and refused here.
        archive_read_support_filter_gzip(gz);
        archive_entry* entry;
        if (archive_read_open_filename(gz, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
            reason = isNotGzip(path) ? kNotGzip : "the archive cannot be read: " + errorOf(gz);
            return nullptr;
        }
        if (archive_filter_count(gz) != 2 || archive_filter_code(gz, 0) != ARCHIVE_FILTER_GZIP) {
            reason = kNotGzip;
            return nullptr;
        }
        if (archive_read_next_header(gz, &entry) != ARCHIVE_OK) {
            reason = "the archive cannot be read: " + errorOf(gz);
            return nullptr;
        }
        archive_read_support_format_tar(stream->tar_.get());
        archive_read_support_format_gnutar(stream->tar_.get());
        return stream;
    }

    // The tar reader (opened by the first nextHeader).
    archive* tar() const { return tar_.get(); }

    // Reads the next entry's headers, the tar reader taking at most
    // `budget` more bytes of the stream meanwhile; beyond that the read
    // fails and `overBudget()` is true.
    int nextHeader(archive_entry** entry, uint64_t budget) {
        inHeader_ = true;
        headerLeft_ = budget;
        int r = ARCHIVE_OK;
        if (!opened_) {
            opened_ = true;
            // The tar reader takes its first block here, to tell the format.
            if (archive_read_open(tar_.get(), this, nullptr, &TarStream::read, nullptr) !=
                ARCHIVE_OK)
                r = ARCHIVE_FATAL;
        }
        if (r == ARCHIVE_OK) r = archive_read_next_header(tar_.get(), entry);
        inHeader_ = false;
        return r;
    }

    bool overBudget() const { return overBudget_; }
    // The decompressed bytes handed to the tar reader so far.
    uint64_t taken() const { return taken_; }
    // Why the last read of the tar reader failed.
    std::string error() const { return gzipError_.empty() ? errorOf(tar_.get()) : gzipError_; }

  private:
    TarStream()
        : gzip_(archive_read_new(), archive_read_free),
          tar_(archive_read_new(), archive_read_free) {}

    static la_ssize_t read(archive* tar, void* self, const void** buffer) {
        return static_cast<TarStream*>(self)->supply(tar, buffer);
    }

    la_ssize_t supply(archive* tar, const void** buffer) {
        while (left_ == 0) {
            if (ended_) return 0;
            const void* block;
            size_t size;
            la_int64_t offset;
            int r = archive_read_data_block(gzip_.get(), &block, &size, &offset);
            if (r == ARCHIVE_EOF) {
                ended_ = true;
                return 0;
            }
            if (r < ARCHIVE_WARN) {
                gzipError_ = errorOf(gzip_.get());
                archive_set_error(tar, EIO, "%s", gzipError_.c_str());
                return -1;
            }
            next_ = static_cast<const char*>(block);
            left_ = size;
        }
        size_t n = left_;
        if (inHeader_) {
            if (headerLeft_ == 0) {
                overBudget_ = true;
                archive_set_error(tar, EFBIG, "an entry's headers exceed their limit");
                return -1;
            }
            n = static_cast<size_t>(std::min<uint64_t>(n, headerLeft_));
            headerLeft_ -= n;
        }
        *buffer = next_;
        next_ += n;
        left_ -= n;
        taken_ += n;
        return static_cast<la_ssize_t>(n);
    }

    Archive gzip_;
    Archive tar_;
    bool opened_ = false;
    const char* next_ = nullptr;  // the rest of the gzip layer's current block
    size_t left_ = 0;
    bool ended_ = false;
    bool inHeader_ = false;
    uint64_t headerLeft_ = 0;
    bool overBudget_ = false;
    uint64_t taken_ = 0;
    std::string gzipError_;
};

// Reads the entries one by one and refuses what may never be written,
// counting entries and bytes (the headers as read, a file's size as
// announced, holes of a sparse file included) before anything of an entry
// is read.
class EntryReader {
  public:
    EntryReader(TarStream& stream, const KRArchiveExtractor::Limits& limits)
        : stream_(stream), limits_(limits) {}

    enum class Next { entry, end, refused };

    Next next(KRArchiveExtractor::Entry& out, std::string& name, std::string& reason) {
        archive* a = stream_.tar();
        // The entry's headers (pax and long-name headers, a sparse map
        // included) get what is left of the limit, and at most
        // maxHeaderBytes; the tar reader is stopped as soon as it takes
        // more, with room for the padding of the entry before and the
        // blocks that end the archive.
        const uint64_t left = limits_.maxTotalBytes - total_;
        const bool perEntry = limits_.maxHeaderBytes < left;
        const uint64_t cap = perEntry ? limits_.maxHeaderBytes : left;
        archive_entry* entry;
        int r = stream_.nextHeader(&entry, cap + 4 * kTarBlock);
        if (r == ARCHIVE_EOF) {
            if (entries_ > 0) return Next::end;
            reason = "the archive is empty";
            return Next::refused;
        }
        if (r < ARCHIVE_WARN) {
            reason = stream_.overBudget() ? headerRefusal(entries_ + 1, perEntry)
                                          : "the archive cannot be read: " + stream_.error();
            return Next::refused;
        }
        if (archive_format(a) == 0 ||
            (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_TAR) {
            reason = "not a tar archive";
            return Next::refused;
        }
        if (++entries_ > limits_.maxEntries) {
            reason = "the archive holds more entries than the limit";
            return Next::refused;
        }
        // The entry's headers as read.
        la_int64_t headerBytes = archive_filter_bytes(a, 0) - archive_read_header_position(a);
        if (headerBytes < 0 || static_cast<uint64_t>(headerBytes) > cap) {
            reason = headerRefusal(entries_, perEntry);
            return Next::refused;
        }
        total_ += static_cast<uint64_t>(headerBytes);
        // UTF-8 whatever the program's locale; the plain name when the
        // archive gives no UTF-8 form.
        const char* rawName = archive_entry_pathname_utf8(entry);
        if (!rawName) rawName = archive_entry_pathname(entry);
        name = rawName ? rawName : "";
        out.components.clear();
        if (!KRSafePath::split(name, out.components, reason, limits_.maxDepth))
            return Next::refused;
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
            reason = "a link \"" + name + "\"";
            return Next::refused;
        }
        mode_t mode = archive_entry_mode(entry);
        if (mode & (S_ISUID | S_ISGID | S_ISVTX)) {
            reason = "a setuid, setgid or sticky mode on \"" + name + "\"";
            return Next::refused;
        }
        out.size = 0;
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR:
                out.folder = true;
                break;
            case AE_IFREG: {
                out.folder = false;
                la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
                out.size = size > 0 ? static_cast<uint64_t>(size) : 0;
                if (out.size > limits_.maxTotalBytes - total_) {
                    reason = "the archive holds more bytes than the limit (at \"" + name + "\")";
                    return Next::refused;
                }
                total_ += out.size;
                executable_ = (mode & 0111) != 0;
                break;
            }
            default:
                reason = "\"" + name + "\" is neither a file nor a folder";
                return Next::refused;
        }
        return Next::entry;
    }

    // The current file's mode as written: 0755 when the archive gives any
    // execute bit, else 0644.
    mode_t fileMode() const { return executable_ ? 0755 : 0644; }

  private:
    static constexpr uint64_t kTarBlock = 512;

    std::string headerRefusal(size_t entry, bool perEntry) const {
        return perEntry ? "the headers of entry " + std::to_string(entry) + " are larger than " +
                              std::to_string(limits_.maxHeaderBytes) + " bytes"
                        : "the archive holds more bytes than the limit (in the headers of entry " +
                              std::to_string(entry) + ")";
    }

    TarStream& stream_;
    const KRArchiveExtractor::Limits& limits_;
    size_t entries_ = 0;
    uint64_t total_ = 0;
    bool executable_ = false;
};

class Writer {
  public:
    explicit Writer(int rootFd) : root_(rootFd) {}

    // Opens the folder of the given components (created as needed; only
    // folders this extraction made may be entered).
    bool openFolder(const std::vector<std::string>& components, size_t count, Fd& out,
                    std::string& reason) {
        Fd current(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
        std::string rel;
        for (size_t i = 0; i < count; ++i) {
            rel += (i ? "/" : "") + components[i];
            if (!created_.count(rel)) {
                willWrite(rel);
                if (::mkdirat(current.get(), components[i].c_str(), 0755) != 0) {
                    reason = errno == EEXIST ? "\"" + rel + "\" exists already"
                                             : errnoText("cannot create \"" + rel + "\"");
                    return false;
                }
                created_.insert(rel);
                if (i == 0) topLevel_.push_back(components[0]);
            }
            Fd next(::openat(current.get(), components[i].c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid()) {
                reason = errnoText("cannot open \"" + rel + "\"");
                return false;
            }
            current = std::move(next);
        }
        out = std::move(current);
        return true;
    }

    bool addFolder(const std::vector<std::string>& components, std::string& reason) {
        Fd fd;
        return openFolder(components, components.size(), fd, reason);
    }

    // Writes the current entry's data, `size` bytes as the archive gave it.
    bool addFile(TarStream& stream, const std::vector<std::string>& components, mode_t mode,
                 uint64_t size, std::string& reason) {
        Fd folder;
        if (!openFolder(components, components.size() - 1, folder, reason)) return false;
        const std::string& name = components.back();
        willWrite(joined(components, components.size()));
        Fd file(::openat(folder.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file.valid()) {
            reason = errno == EEXIST ? "\"" + name + "\" exists already"
                                     : errnoText("cannot create \"" + name + "\"");
            return false;
        }
        if (components.size() == 1) topLevel_.push_back(name);
        ::fchmod(file.get(), mode);  // the umask must not decide the mode
        while (true) {
            const void* buf;
            size_t length;
            la_int64_t offset;
            int r = archive_read_data_block(stream.tar(), &buf, &length, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) {
                reason = "the archive cannot be read: " + stream.error();
                return false;
            }
            if (offset < 0 || static_cast<uint64_t>(offset) > size ||
                length > size - static_cast<uint64_t>(offset)) {
                reason = "\"" + name + "\" holds more bytes than its size";
                return false;
            }
            // Sparse files come as blocks at offsets; write them where they go.
            if (::lseek(file.get(), offset, SEEK_SET) < 0) {
                reason = errnoText("cannot write \"" + name + "\"");
                return false;
            }
            const char* p = static_cast<const char*>(buf);
            while (length > 0) {
                ssize_t w = ::write(file.get(), p, length);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    reason = errnoText("cannot write \"" + name + "\"");
                    return false;
                }
                p += w;
                length -= static_cast<size_t>(w);
            }
        }
        // A hole at the end of a sparse file has no block.
        if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0 || ::fsync(file.get()) != 0) {
            reason = errnoText("cannot write \"" + name + "\"");
            return false;
        }
        return true;
    }

    // Removes every top-level entry this extraction created.
    void undo(const std::string& destination) {
        for (const auto& name : topLevel_) {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::path(destination) / name, ec);
        }
    }

  private:
    int root_;
    std::set<std::string> created_;
    std::vector<std::string> topLevel_;
};

enum class Visit { more, enough, failed };

// Hands every entry the reader lets through to `visit`, until the end of the
// archive or `visit` answers `enough` (true), or a refusal or `visit`
// answers `failed` (false, with the reason).
template <typename F>
bool forEachEntry(EntryReader& reader, std::string& reason, F visit) {
    KRArchiveExtractor::Entry entry;
    std::string name;
    while (true) {
        switch (reader.next(entry, name, reason)) {
            case EntryReader::Next::end:
                return true;
            case EntryReader::Next::refused:
                return false;
            case EntryReader::Next::entry:
                break;
        }
        switch (visit(entry)) {
            case Visit::more:
                break;
            case Visit::enough:
                return true;
            case Visit::failed:
                return false;
        }
    }
}

// Reads the entries and writes them. False with the reason at the first
// refused entry or read error.
bool extractEntries(TarStream& stream, Writer& writer, const KRArchiveExtractor::Limits& limits,
                    const KRArchiveExtractor::Admission& admit, std::string& reason) {
    EntryReader reader(stream, limits);
    return forEachEntry(reader, reason, [&](const KRArchiveExtractor::Entry& entry) {
        if (admit && !admit(entry, reason)) return Visit::failed;
        bool ok = entry.folder ? writer.addFolder(entry.components, reason)
                               : writer.addFile(stream, entry.components, reader.fileMode(),
                                                entry.size, reason);
        return ok ? Visit::more : Visit::failed;
    });
}

}  // namespace

void KRArchiveExtractor::setWillWriteHookForTesting(
    std::function<void(const std::string& name)> hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    willWriteHook = std::move(hook);
}

void KRArchiveExtractor::setTakenBytesHookForTesting(std::function<void(uint64_t bytes)> hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    takenBytesHook = std::move(hook);
}

bool KRArchiveExtractor::extract(const std::string& archivePath, const std::string& destination,
                                 std::string& reason, const Limits& limits,
                                 const Admission& admit) {
    Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        reason = errnoText("cannot open the folder " + destination);
        return false;
    }
    auto stream = TarStream::open(archivePath, reason);
    if (!stream) return false;
    Writer writer(root.get());
    bool ok = extractEntries(*stream, writer, limits, admit, reason);
    reportTakenBytes(stream->taken());
    if (!ok) writer.undo(destination);
    return ok;
}

bool KRArchiveExtractor::readLeadingFiles(const std::string& archivePath,
                                          const std::vector<std::string>& names,
                                          size_t maxFileBytes, const Limits& limits,
                                          std::vector<std::string>& contents, std::string& reason) {
    contents.clear();
    auto stream = TarStream::open(archivePath, reason);
    if (!stream) return false;
    if (names.empty()) return true;
    EntryReader reader(*stream, limits);
    bool ok = forEachEntry(reader, reason, [&](const Entry& entry) {
        const std::string& name = names[contents.size()];
        if (entry.folder || joined(entry.components, entry.components.size()) != name) {
            reason = "entry " + std::to_string(contents.size() + 1) + " of the archive is not \"" +
                     name + "\"";
            return Visit::failed;
        }
        if (entry.size > maxFileBytes) {
            reason = "\"" + name + "\" is larger than " + std::to_string(maxFileBytes) + " bytes";
            return Visit::failed;
        }
        std::string data(static_cast<size_t>(entry.size), '\0');
        la_ssize_t n =
            data.empty() ? 0 : archive_read_data(stream->tar(), data.data(), data.size());
        if (n < 0 || static_cast<uint64_t>(n) != entry.size) {
            reason = "\"" + name + "\" cannot be read";
            if (n < 0) reason += ": " + stream->error();
            return Visit::failed;
        }
        contents.push_back(std::move(data));
        return contents.size() == names.size() ? Visit::enough : Visit::more;
    });
    reportTakenBytes(stream->taken());
    if (ok && contents.size() < names.size()) {
        reason = "the archive ends before \"" + names[contents.size()] + "\"";
        ok = false;
    }
    return ok;
}
