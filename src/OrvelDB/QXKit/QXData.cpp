/*
 * Turns byte strings into digests, hex, Base64 and Ascii85 text, decodes Ascii85, and cuts or
 * extends byte buffers. Both digests run through one helper that takes its algorithm from a
 * process-wide cache and its context from the calling thread; their text forms pass the raw bytes
 * on to the hex writer. The Ascii85 pair works on 32-bit big-endian groups written as five base-85
 * digits; a short last group is cut by the encoder and filled up again by the decoder.
 */
#include "OrvelDB/QXKit/QXData.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "platform/Base64.h"
#include "platform/SystemLog.h"

namespace QXData {

// Writes the high half of each byte first, so 0x3f gives "3f". The bytes are read as unsigned char
// because a negative char would index outside digits.
std::string hexString(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

namespace {

// The library's last queued error as text ("no reason given" when none),
// clearing the queue.
std::string openSSLError() {
    unsigned long code = ERR_get_error();
    // Drops what is still queued, so a later failure does not report an error left over from this
    // one.
    ERR_clear_error();
    if (code == 0) return "no reason given";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// An algorithm fetched once by name and kept for the life of the process
// (fetching costs more than digesting a small text). While the library
// refuses it (a FIPS-only configuration refuses MD5), each call gives
// nullptr and a log line.
class Algorithm {
  public:
    // Being constexpr, it lets gMD5 and gSHA1 be set up before any dynamic initialisation runs, so
    // static constructors elsewhere may digest too.
    explicit constexpr Algorithm(const char* name) : name_(name) {}

    const EVP_MD* get() {
        if (EVP_MD* md = md_.load(std::memory_order_acquire)) return md;
        EVP_MD* md = EVP_MD_fetch(nullptr, name_, nullptr);
        if (!md) {
            platform::systemLogf("digest: the crypto library refuses %s: %s", name_,
                                 openSSLError().c_str());
            return nullptr;
        }
        EVP_MD* expected = nullptr;
        if (!md_.compare_exchange_strong(expected, md, std::memory_order_acq_rel)) {
            EVP_MD_free(md);  // another thread kept its fetch first
            // The failed exchange has stored the winning pointer in expected, so all threads share
            // one fetch.
            return expected;
        }
        return md;
    }
    const char* name() const { return name_; }

  private:
    const char* name_;
    std::atomic<EVP_MD*> md_{nullptr};
};

Algorithm gMD5("MD5");
Algorithm gSHA1("SHA1");

std::optional<std::string> digest(std::string_view data, Algorithm& algorithm) {
    const EVP_MD* type = algorithm.get();
    if (!type) return std::nullopt;
    // One context per thread, set up again for each digest.
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                 EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // EVP_DigestUpdate takes a size_t count: no 4 GiB limit.
    bool ok = context && EVP_DigestInit_ex2(context.get(), type, nullptr) == 1 &&
              EVP_DigestUpdate(context.get(), data.data(), data.size()) == 1 &&
              EVP_DigestFinal_ex(context.get(), digest, &len) == 1;
    if (!ok) {
        platform::systemLogf("digest: %s failed: %s", algorithm.name(), openSSLError().c_str());
        return std::nullopt;
    }
    // Built with the length, as a raw digest may hold zero bytes.
    return std::string(reinterpret_cast<char*>(digest), len);
}

}  // namespace

std::optional<std::string> md5Digest(std::string_view data) { return digest(data, gMD5); }

std::optional<std::string> md5DigestString(std::string_view data) {
    auto raw = md5Digest(data);
    if (!raw) return std::nullopt;
    return hexString(*raw);
}

std::optional<std::string> sha1Digest(std::string_view data) { return digest(data, gSHA1); }

std::optional<std::string> sha1DigestString(std::string_view data) {
    auto raw = sha1Digest(data);
    if (!raw) return std::nullopt;
    return hexString(*raw);
}

std::string dataByEncodingBase64WithNewlines(std::string_view data, bool newlines) {
    std::string flat = platform::base64Encode(data);
    if (!newlines) return flat;
    std::string out;
    // Room for one newline per full line and one for a partial line: 100 characters reserve 102
    // and become lines of 64 and 36.
    out.reserve(flat.size() + flat.size() / 64 + 1);
    for (size_t i = 0; i < flat.size(); i += 64) {
        out.append(flat, i, 64);
        out += '\n';
    }
    return out;
}

// ---- Ascii85 -------------------------------------------------------------

namespace {

constexpr uint64_t kPow85[5] = {52200625, 614125, 7225, 85, 1};

// Fills the digits from the lowest place back, then writes only the leading ones. The single byte
// 01 arrives as 0x01000000, whose first two digits are 0 and 27, giving "!<".
void appendGroup(std::string& out, uint32_t group, size_t characters) {
    char digits[5];
    for (int i = 4; i >= 0; --i) {
        digits[i] = static_cast<char>('!' + group % 85);
        group /= 85;
    }
    out.append(digits, characters);
}

}  // namespace

std::string ascii85String(std::string_view data) {
    std::string out;
    out.reserve(data.size() / 4 * 5 + 5);
    uint32_t group = 0;
    size_t count = 0;
    for (unsigned char c : data) {
        group |= static_cast<uint32_t>(c) << (24 - 8 * count);
        if (++count == 4) {
            // Only a full group may shorten to z, since z decodes to four bytes; a lone zero byte
            // is left for the tail and becomes "!!".
            if (group == 0) {
                out += 'z';
            } else {
                appendGroup(out, group, 5);
            }
            group = 0;
            count = 0;
        }
    }
    if (count > 0) appendGroup(out, group, count + 1);
    return out;
}

std::optional<std::string> initWithASCII85String(std::string_view text, std::string* error) {
    // Checked over the whole text first, so a byte outside ASCII returns with error untouched,
    // whatever else is wrong.
    for (unsigned char c : text) {
        if (c >= 0x80) return std::nullopt;
    }
    auto fail = [error](std::string reason) -> std::optional<std::string> {
        if (error) *error = std::move(reason);
        return std::nullopt;
    };
    auto appendBytes = [](std::string& out, uint64_t group, size_t n) {
        for (size_t i = 0; i < n; ++i) out += static_cast<char>((group >> (24 - 8 * i)) & 0xFF);
    };
    std::string out;
    out.reserve(text.size() / 5 * 4 + 4);
    // 64 bits wide because five digits can exceed 32: "uuuuu" sums to 4437053124, which the range
    // check must see unwrapped.
    uint64_t group = 0;
    size_t count = 0;
    for (unsigned char c : text) {
        if (c == 'z') {
            if (count != 0) return fail("ASCII85: z inside ascii85 5-tuple");
            out.append(4, '\0');
            continue;
        }
        if (c < '!' || c > 'u')
            return fail(platform::format("ASCII85: bad character in ascii85 string: %#o",
                                         static_cast<unsigned>(c)));
        group += (c - '!') * kPow85[count];
        if (++count == 5) {
            if (group > UINT32_MAX) return fail("ASCII85: 5-tuple out of range");
            appendBytes(out, group, 4);
            group = 0;
            count = 0;
        }
    }
    if (count >= 2) {
        // The left-out digits count as "u" (84), the highest digit: the
        // decoded group is rounded up so that its leading bytes come out as
        // they went in ("!<" gives 01, not 00).
        for (size_t place = count; place < 5; ++place) group += 84 * kPow85[place];
        if (group > UINT32_MAX) return fail("ASCII85: 5-tuple out of range");
        // For "!<" the digits give 16581375 and the filling adds 614124; the sum 17195499 has 01
        // as its top byte, the one byte written.
        appendBytes(out, group, count - 1);
    }
    return out;
}

// ---- Cutting -------------------------------------------------------------

std::string subdataUntilByte(std::string_view data, unsigned char byte) {
    // When the byte is absent find gives npos, which substr takes as the whole length.
    return std::string(data.substr(0, data.find(static_cast<char>(byte))));
}

std::string dataByRemovingNilCharacters(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (char c : data) {
        if (c != '\0') out += c;
    }
    return out;
}

void appendString(std::string& data, std::string_view text) { data.append(text); }

void appendFormat(std::string& data, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Formatted into a string of its own before data changes, so an argument may point into data.
    std::string text = platform::formatv(format, args);
    va_end(args);
    appendString(data, text);
}

std::string splitAtPosition(std::string& data, size_t position) {
    if (position > data.size()) throw std::logic_error("split postion out of range");
    // Copied out first, since erase moves the remaining bytes to the front.
    std::string head = data.substr(0, position);
    data.erase(0, position);
    return head;
}

}  // namespace QXData
