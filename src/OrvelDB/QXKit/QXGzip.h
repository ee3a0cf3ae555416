// Gzip and zlib over byte buffers and files (the data extension group
// "zLib"). Pure functions; callable from any thread. In-memory results are
// new buffers; a failure (bad, truncated or corrupt data, a cap exceeded) is
// an absent result, never an exception.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace QXData {

// Limits on what the inflaters will produce, so that a small hostile input
// cannot exhaust memory or loop: at most kMaxGzipLayers layers are taken off,
// and no inflated buffer grows beyond kMaxInflatedSize bytes.
inline constexpr int kMaxGzipLayers = 8;
inline constexpr size_t kMaxInflatedSize = size_t(64) << 20;

// True when data starts with the gzip signature 1F 8B 08 (magic, deflate).
bool hasGzipSignature(std::string_view data);

// Takes off gzip layers while the data is longer than 3 bytes and starts
// with the signature. The data unchanged when it is not gzip (zlib-wrapped
// or raw deflate data included). Absent when a layer fails, when a layer
// would exceed `maxSize`, or when more than kMaxGzipLayers layers remain
// (the system log says which).
std::optional<std::string> inflateGzipWhilePossible(std::string_view data,
                                                    size_t maxSize = kMaxInflatedSize);

// One gzip layer (gzip wrapper only; zlib-wrapped data is refused). Every
// member of a multi-member file is inflated and the contents joined, as the
// gzip tool does; bytes after the last member that do not start another
// member are ignored. Empty data gives empty data. Absent on bad, truncated
// or corrupt data (CRC or length check included) or past `maxSize`.
std::optional<std::string> inflateGzip(std::string_view data, size_t maxSize = kMaxInflatedSize);

// One zlib-wrapped stream, with the same rules (bytes after it ignored).
std::optional<std::string> inflate(std::string_view data, size_t maxSize = kMaxInflatedSize);

// One zlib-wrapped stream at the default level; empty data gives empty data.
std::optional<std::string> deflate(std::string_view data);

// Gunzips the file at `fromPath` into a new file at `toPath`, streaming
// (16 KiB buffers). Empty paths, a source that is missing or a folder, and
// an existing destination are programming errors (std::logic_error with
// "Invalid parameter not satisfying: 0 < [inFromPath length]" /
// "... 0 < [inToPath length]", "File must exists and must not be a dir at
// <path>", "File must not exists at <path>"). The destination is created
// exclusively (never through an existing file or link). True when the
// source held complete gzip members and all their content was written;
// false on read, write or data errors, and then no destination is left.
bool inflateGzipAtPath(const std::string& fromPath, const std::string& toPath);

// Gunzips layer after layer into `toPath`: nothing is written and the answer
// is true when the source does not start with the gzip signature. Each
// further layer is gunzipped into a fresh file in the destination's folder
// and the result takes the destination's place with one rename. The source
// may be the destination (inflation in place). False when a layer fails, a
// file cannot be made or renamed, or more than kMaxGzipLayers layers are
// found: then no destination is left, an in-place source is left exactly as
// it was, and no intermediate file remains.
bool inflateGzipWhilePossibleAtPath(const std::string& fromPath, const std::string& toPath);

}  // namespace QXData
