#include "OrvelDB/QXKit/QXGzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/Paths.h"
#include "platform/SystemLog.h"

namespace QXData {

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper only
constexpr int kZlibWindowBits = 15;       // zlib wrapper
constexpr size_t kFileChunk = 16384;

bool startsWithGzipMagic(const unsigned char* p, size_t n) {
    return n >= 2 && p[0] == 0x1F && p[1] == 0x8B;
}

// Inflates `data` into a buffer that starts at 1.5 times the input and
// doubles when full, up to maxSize + 1 bytes (one byte more than allowed
// shows that the cap was passed). With allMembers, gzip members that follow
// the first one are inflated too.
std::optional<std::string> inflateBuffer(std::string_view data, size_t maxSize, int windowBits,
                                         bool allMembers) {
    if (data.empty()) return std::string();
    z_stream zs{};
    if (inflateInit2(&zs, windowBits) != Z_OK) return std::nullopt;

    const size_t limit = maxSize + 1;
    std::string out(std::min(limit, std::max<size_t>(data.size() + data.size() / 2, 64)), '\0');
    size_t produced = 0;
    size_t fed = 0;  // input bytes handed to zlib so far
    bool ok = false;
    bool overCap = false;
    while (true) {
        if (zs.avail_in == 0 && fed < data.size()) {
            size_t n = std::min<size_t>(data.size() - fed, UINT_MAX);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
            zs.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        if (produced == out.size()) {
            if (out.size() >= limit) {
                overCap = true;
                break;
            }
            out.resize(std::min(limit, out.size() * 2));
        }
        size_t space = std::min<size_t>(out.size() - produced, UINT_MAX);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(space);
        int rc = ::inflate(&zs, Z_NO_FLUSH);
        produced += space - zs.avail_out;
        if (rc == Z_STREAM_END) {
            size_t remaining = zs.avail_in + (data.size() - fed);
            const auto* next =
                reinterpret_cast<const unsigned char*>(data.data() + data.size() - remaining);
            if (allMembers && startsWithGzipMagic(next, remaining)) {
                if (inflateReset(&zs) != Z_OK) break;
                continue;
            }
            ok = true;  // bytes after the last member are ignored
            break;
        }
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == data.size()) break;  // truncated
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;  // data, memory or dictionary error
    }
    if (inflateEnd(&zs) != Z_OK) ok = false;
    if (ok && produced > maxSize) overCap = true;  // the last call filled the spare byte
    if (overCap) {
        platform::systemLogf("inflate: output larger than %zu bytes, refused", maxSize);
        return std::nullopt;
    }
    if (!ok) return std::nullopt;
    out.resize(produced);
    return out;
}

// Streams every gzip member of `in` into `out`.
bool gunzipStream(int in, int out) {
    z_stream zs{};
    if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) return false;
    unsigned char inBuf[kFileChunk];
    unsigned char outBuf[kFileChunk];
    zs.next_in = inBuf;
    zs.avail_in = 0;
    bool eof = false;
    bool ended = false;  // the last inflate call finished a member
    bool ok = true;

    // Moves the unread input to the front and reads more behind it.
    auto refill = [&]() -> bool {
        std::memmove(inBuf, zs.next_in, zs.avail_in);
        zs.next_in = inBuf;
        ssize_t n;
        do {
            n = ::read(in, inBuf + zs.avail_in, kFileChunk - zs.avail_in);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return false;
        if (n == 0) eof = true;
        zs.avail_in += static_cast<uInt>(n);
        return true;
    };

    while (ok) {
        if (zs.avail_in == 0 && !eof && !refill()) {
            ok = false;
            break;
        }
        if (zs.avail_in == 0 && eof) break;
        if (ended) {
            // Another member follows only when the next bytes are its magic.
            if (zs.avail_in < 2 && !eof) {
                if (!refill()) ok = false;
                continue;
            }
            if (!startsWithGzipMagic(zs.next_in, zs.avail_in)) break;  // trailing bytes ignored
            if (inflateReset(&zs) != Z_OK) {
                ok = false;
                break;
            }
            ended = false;
        }
        zs.next_out = outBuf;
        zs.avail_out = kFileChunk;
        int rc = ::inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            ok = false;
            break;
        }
        if (!platform::writeAll(out, outBuf, kFileChunk - zs.avail_out)) {
            ok = false;
            break;
        }
        if (rc == Z_STREAM_END) ended = true;
    }
    inflateEnd(&zs);
    return ok && ended;
}

// True when the file's first three bytes are the gzip signature.
bool fileHasGzipSignature(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char head[3];
    size_t got = 0;
    while (got < 3) {
        ssize_t n = ::read(fd, head + got, 3 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return got == 3 && hasGzipSignature(std::string_view(reinterpret_cast<char*>(head), 3));
}

// A new empty file beside `path` (same folder, so the final rename stays on
// one file system and is atomic), open for writing; its name is returned in
// `name`. -1 when it cannot be made.
int makeFileBeside(const std::string& path, std::string& name) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    name = folder + "/." + last + ".layer-XXXXXX";
    return ::mkostemp(name.data(), O_CLOEXEC);
}

// Takes gzip layers off the file at `path` into files beside it and puts the
// result in its place with one rename, keeping the file's permissions.
// `layersDone` layers were already taken off. On any failure the file at
// `path` is left exactly as it was and no other file is left behind.
bool inflateLayersInPlace(const std::string& path, int layersDone) {
    struct stat original;
    if (::stat(path.c_str(), &original) != 0) return false;
    std::string current = path;
    int layers = layersDone;
    auto dropWork = [&] {
        if (current != path) ::unlink(current.c_str());
    };
    while (fileHasGzipSignature(current)) {
        if (layers == kMaxGzipLayers) {
            platform::systemLogf("inflate: more than %d gzip layers in %s, refused", kMaxGzipLayers,
                                 path.c_str());
            dropWork();
            return false;
        }
        std::string next;
        int out = makeFileBeside(path, next);
        if (out < 0) {
            platform::systemLogf("inflate: cannot make a file beside %s: %s", path.c_str(),
                                 std::strerror(errno));
            dropWork();
            return false;
        }
        int in = ::open(current.c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = in >= 0 && gunzipStream(in, out);
        if (in >= 0) ::close(in);
        if (::fchmod(out, original.st_mode & 07777) != 0) ok = false;
        if (::close(out) != 0) ok = false;
        dropWork();
        current = next;
        if (!ok) {
            dropWork();
            return false;
        }
        ++layers;
    }
    if (current != path && ::rename(current.c_str(), path.c_str()) != 0) {
        platform::systemLogf("inflate: cannot replace %s: %s", path.c_str(), std::strerror(errno));
        dropWork();
        return false;
    }
    return true;
}

}  // namespace

bool hasGzipSignature(std::string_view data) {
    return data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0x1F &&
           static_cast<unsigned char>(data[1]) == 0x8B && data[2] == 0x08;
}

std::optional<std::string> inflateGzipWhilePossible(std::string_view data, size_t maxSize) {
    std::string current(data);
    int layers = 0;
    while (current.size() > 3 && hasGzipSignature(current)) {
        if (layers == kMaxGzipLayers) {
            platform::systemLogf("inflate: more than %d gzip layers, refused", kMaxGzipLayers);
            return std::nullopt;
        }
        auto next = inflateGzip(current, maxSize);
        if (!next) return std::nullopt;
        current = std::move(*next);
        ++layers;
    }
    return current;
}

std::optional<std::string> inflateGzip(std::string_view data, size_t maxSize) {
    return inflateBuffer(data, maxSize, kGzipWindowBits, true);
}

std::optional<std::string> inflate(std::string_view data, size_t maxSize) {
    return inflateBuffer(data, maxSize, kZlibWindowBits, false);
}

std::optional<std::string> deflate(std::string_view data) {
    if (data.empty()) return std::string();
    z_stream zs{};
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return std::nullopt;
    std::string out(deflateBound(&zs, data.size()), '\0');
    size_t fed = 0, produced = 0;
    int rc = Z_OK;
    while (rc == Z_OK || rc == Z_BUF_ERROR) {
        if (zs.avail_in == 0 && fed < data.size()) {
            size_t n = std::min<size_t>(data.size() - fed, UINT_MAX);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
            zs.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        if (produced == out.size()) out.resize(out.size() + kFileChunk);
        size_t space = std::min<size_t>(out.size() - produced, UINT_MAX);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(space);
        rc = ::deflate(&zs, fed == data.size() ? Z_FINISH : Z_NO_FLUSH);
        produced += space - zs.avail_out;
    }
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(produced);
    return out;
}

bool inflateGzipAtPath(const std::string& fromPath, const std::string& toPath) {
    if (fromPath.empty())
        throw std::logic_error("Invalid parameter not satisfying: 0 < [inFromPath length]");
    if (toPath.empty())
        throw std::logic_error("Invalid parameter not satisfying: 0 < [inToPath length]");
    struct stat st;
    if (::stat(fromPath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        throw std::logic_error("File must exists and must not be a dir at " + fromPath);
    }
    if (::lstat(toPath.c_str(), &st) == 0)
        throw std::logic_error("File must not exists at " + toPath);

    int in = ::open(fromPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = ::open(toPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = gunzipStream(in, out);
    ::close(in);
    if (::close(out) != 0) ok = false;
    if (!ok) ::unlink(toPath.c_str());
    return ok;
}

bool inflateGzipWhilePossibleAtPath(const std::string& fromPath, const std::string& toPath) {
    if (!fileHasGzipSignature(fromPath)) return true;
    if (fromPath == toPath) return inflateLayersInPlace(toPath, 0);
    if (!inflateGzipAtPath(fromPath, toPath)) return false;
    if (inflateLayersInPlace(toPath, 1)) return true;
    ::unlink(toPath.c_str());
    return false;
}

}  // namespace QXData
