#include "VEDeduver/KRArchiveExtractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Archive openArchive(const std::string& path, std::string& reason) {
    Archive a(archive_read_new(), archive_read_free);
    if (!a) {
        reason = "out of memory";
        return a;
    }
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    // One gzip layer and nothing else: what the release script writes.
    // libarchive chooses the filters when it opens the archive, before
    // anything of it is unpacked; without a filter for them, other
    // compressions fail there as an unknown format.
    archive_read_support_filter_gzip(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        reason = isNotGzip(path)
                     ? kNotGzip
                     : std::string("the archive cannot be read: ") + archive_error_string(a.get());
        a.reset();
    } else if (archive_filter_count(a.get()) != 2 ||
               archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
        reason = kNotGzip;
        a.reset();
    }
    return a;
}

// Reads the entries one by one and refuses what may never be written,
// counting entries and bytes (the headers as read, a file's size as
// announced, holes of a sparse file included) before anything of an entry
// is read.
class EntryReader {
  public:
    EntryReader(archive* a, const KRArchiveExtractor::Limits& limits) : a_(a), limits_(limits) {}

    enum class Next { entry, end, refused };

    Next next(KRArchiveExtractor::Entry& out, std::string& name, std::string& reason) {
        archive_entry* entry;
        int r = archive_read_next_header(a_, &entry);
        if (r == ARCHIVE_EOF) {
            if (entries_ > 0) return Next::end;
            reason = "the archive is empty";
            return Next::refused;
        }
        if (r < ARCHIVE_WARN) {
            reason = std::string("the archive cannot be read: ") + archive_error_string(a_);
            return Next::refused;
        }
        if (archive_format(a_) == 0 ||
            (archive_format(a_) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_TAR) {
            reason = "not a tar archive";
            return Next::refused;
        }
        if (++entries_ > limits_.maxEntries) {
            reason = "the archive holds more entries than the limit";
            return Next::refused;
        }
        // The entry's headers as read (pax and long-name headers included;
        // libarchive takes each up to 1 MiB and up to 32 of them in a row).
        la_int64_t headerBytes = archive_filter_bytes(a_, 0) - archive_read_header_position(a_);
        if (headerBytes < 0 ||
            static_cast<uint64_t>(headerBytes) > limits_.maxTotalBytes - total_) {
            reason = "the archive holds more bytes than the limit (in the headers of entry " +
                     std::to_string(entries_) + ")";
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
    archive* a_;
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
    bool addFile(archive* a, const std::vector<std::string>& components, mode_t mode, uint64_t size,
                 std::string& reason) {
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
            int r = archive_read_data_block(a, &buf, &length, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) {
                reason = std::string("the archive cannot be read: ") + archive_error_string(a);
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
bool extractEntries(archive* a, Writer& writer, const KRArchiveExtractor::Limits& limits,
                    const KRArchiveExtractor::Admission& admit, std::string& reason) {
    EntryReader reader(a, limits);
    return forEachEntry(reader, reason, [&](const KRArchiveExtractor::Entry& entry) {
        if (admit && !admit(entry, reason)) return Visit::failed;
        bool ok = entry.folder
                      ? writer.addFolder(entry.components, reason)
                      : writer.addFile(a, entry.components, reader.fileMode(), entry.size, reason);
        return ok ? Visit::more : Visit::failed;
    });
}

}  // namespace

void KRArchiveExtractor::setWillWriteHookForTesting(
    std::function<void(const std::string& name)> hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    willWriteHook = std::move(hook);
}

bool KRArchiveExtractor::extract(const std::string& archivePath, const std::string& destination,
                                 std::string& reason, const Limits& limits,
                                 const Admission& admit) {
    Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        reason = errnoText("cannot open the folder " + destination);
        return false;
    }
    Archive a = openArchive(archivePath, reason);
    if (!a) return false;
    Writer writer(root.get());
    bool ok = extractEntries(a.get(), writer, limits, admit, reason);
    if (!ok) writer.undo(destination);
    return ok;
}

bool KRArchiveExtractor::readLeadingFiles(const std::string& archivePath,
                                          const std::vector<std::string>& names,
                                          size_t maxFileBytes, const Limits& limits,
                                          std::vector<std::string>& contents, std::string& reason) {
    contents.clear();
    Archive a = openArchive(archivePath, reason);
    if (!a) return false;
    if (names.empty()) return true;
    EntryReader reader(a.get(), limits);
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
        la_ssize_t n = data.empty() ? 0 : archive_read_data(a.get(), data.data(), data.size());
        if (n < 0 || static_cast<uint64_t>(n) != entry.size) {
            reason = "\"" + name + "\" cannot be read";
            if (n < 0) reason += std::string(": ") + archive_error_string(a.get());
            return Visit::failed;
        }
        contents.push_back(std::move(data));
        return contents.size() == names.size() ? Visit::enough : Visit::more;
    });
    if (ok && contents.size() < names.size()) {
        reason = "the archive ends before \"" + names[contents.size()] + "\"";
        ok = false;
    }
    return ok;
}
