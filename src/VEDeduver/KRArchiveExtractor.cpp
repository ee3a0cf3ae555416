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
#include <set>
#include <vector>

#include "VEDeduver/KRFileDescriptor.h"
#include "VEDeduver/KRSafePath.h"

namespace {

using Fd = KRFileDescriptor;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

class Writer {
  public:
    Writer(int rootFd, const KRArchiveExtractor::Limits& limits) : root_(rootFd), limits_(limits) {}

    // Opens the folder of the given components (created as needed; only
    // folders this extraction made may be entered).
    bool openFolder(const std::vector<std::string>& components, size_t count, Fd& out,
                    std::string& reason) {
        Fd current(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
        std::string rel;
        for (size_t i = 0; i < count; ++i) {
            rel += (rel.empty() ? "" : "/") + components[i];
            if (!created_.count(rel)) {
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

    bool addFile(archive* a, const std::vector<std::string>& components, mode_t mode,
                 std::string& reason) {
        Fd folder;
        if (!openFolder(components, components.size() - 1, folder, reason)) return false;
        const std::string& name = components.back();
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
            size_t size;
            la_int64_t offset;
            int r = archive_read_data_block(a, &buf, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) {
                reason = std::string("the archive cannot be read: ") + archive_error_string(a);
                return false;
            }
            total_ += size;
            if (total_ > limits_.maxTotalBytes) {
                reason = "the archive holds more bytes than the limit";
                return false;
            }
            // Sparse files come as blocks at offsets; write them where they go.
            if (::lseek(file.get(), offset, SEEK_SET) < 0) {
                reason = errnoText("cannot write \"" + name + "\"");
                return false;
            }
            const char* p = static_cast<const char*>(buf);
            while (size > 0) {
                ssize_t w = ::write(file.get(), p, size);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    reason = errnoText("cannot write \"" + name + "\"");
                    return false;
                }
                p += w;
                size -= static_cast<size_t>(w);
            }
        }
        if (::fsync(file.get()) != 0) {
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
    const KRArchiveExtractor::Limits& limits_;
    std::set<std::string> created_;
    std::vector<std::string> topLevel_;
    uint64_t total_ = 0;
};

// Reads the entries and writes them. False with the reason at the first
// refused entry or read error.
bool extractEntries(archive* a, Writer& writer, const KRArchiveExtractor::Limits& limits,
                    std::string& reason) {
    size_t entries = 0;
    while (true) {
        archive_entry* entry;
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            reason = std::string("the archive cannot be read: ") + archive_error_string(a);
            return false;
        }
        if (archive_format(a) == 0 ||
            (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_TAR) {
            reason = "not a tar archive";
            return false;
        }
        if (++entries > limits.maxEntries) {
            reason = "the archive holds more entries than the limit";
            return false;
        }
        // UTF-8 whatever the program's locale; the plain name when the
        // archive gives no UTF-8 form.
        const char* rawName = archive_entry_pathname_utf8(entry);
        if (!rawName) rawName = archive_entry_pathname(entry);
        std::string name = rawName ? rawName : "";
        std::vector<std::string> components;
        if (!KRSafePath::split(name, components, reason, limits.maxDepth)) return false;
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
            reason = "a link \"" + name + "\"";
            return false;
        }
        mode_t mode = archive_entry_mode(entry);
        if (mode & (S_ISUID | S_ISGID | S_ISVTX)) {
            reason = "a setuid, setgid or sticky mode on \"" + name + "\"";
            return false;
        }
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR:
                if (!writer.addFolder(components, reason)) return false;
                break;
            case AE_IFREG:
                if (archive_entry_size_is_set(entry) &&
                    static_cast<uint64_t>(archive_entry_size(entry)) > limits.maxTotalBytes) {
                    reason = "the archive holds more bytes than the limit";
                    return false;
                }
                if (!writer.addFile(a, components, (mode & 0111) ? 0755 : 0644, reason))
                    return false;
                break;
            default:
                reason = "\"" + name + "\" is neither a file nor a folder";
                return false;
        }
    }
    if (entries == 0) {
        reason = "the archive is empty";
        return false;
    }
    return true;
}

}  // namespace

bool KRArchiveExtractor::extract(const std::string& archivePath, const std::string& destination,
                                 std::string& reason, const Limits& limits) {
    Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        reason = errnoText("cannot open the folder " + destination);
        return false;
    }
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    if (!a) {
        reason = "out of memory";
        return false;
    }
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_xz(a.get());
    if (archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
        reason = std::string("the archive cannot be read: ") + archive_error_string(a.get());
        return false;
    }
    Writer writer(root.get(), limits);
    bool ok = extractEntries(a.get(), writer, limits, reason);
    if (!ok) writer.undo(destination);
    return ok;
}
