/*
 * Reads the system version once, splits it into four digits and answers the version questions from
 * them. The number, text and comparison functions go through digits(), which fills the shared
 * State under its mutex at the first call, from the test query if one is set and from
 * /etc/os-release otherwise. Setting a query clears the digits and makes the next call read again.
 */
#include "OrvelDB/QXKit/QXMacOSXVersion.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "platform/Paths.h"
#include "platform/SystemLog.h"

namespace {

struct State {
    std::mutex mutex;
    bool read = false;
    long digits[4] = {0, 0, 0, 0};
    QXMacOSXVersion::Query query;
};

State& state() {
    // Never destroyed, so the pointer that digits() hands out stays valid even while other statics
    // are torn down at exit.
    static State* s = new State();
    return *s;
}

std::optional<unsigned> osReleaseValue() {
    std::string id = QXMacOSXVersion::versionID();
    if (id.empty()) return std::nullopt;
    return QXMacOSXVersion::valueFromVersionID(id);
}

const long* digits() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.read) {
        // Set before the query runs, so a failed read is not repeated and the digits stay 0. The
        // query runs with the mutex held and must not call the functions that use digits().
        s.read = true;
        auto value = s.query ? s.query() : osReleaseValue();
        if (!value) {
            platform::systemLog("Could not get getSystemVersion");
        } else {
            s.digits[0] = (*value >> 12) & 0xF;
            s.digits[1] = (*value >> 8) & 0xF;
            s.digits[2] = (*value >> 4) & 0xF;
            s.digits[3] = *value & 0xF;
        }
    }
    return s.digits;
}

}  // namespace

long QXMacOSXVersion::majorHigh() { return digits()[0]; }
long QXMacOSXVersion::majorLow() { return digits()[1]; }
long QXMacOSXVersion::minor() { return digits()[2]; }
long QXMacOSXVersion::bug() { return digits()[3]; }

std::string QXMacOSXVersion::systemVersion() {
    const long* d = digits();
    if (d[0] != 0) return platform::format("%ld%ld.%ld.%ld", d[0], d[1], d[2], d[3]);
    return platform::format("%ld.%ld.%ld", d[1], d[2], d[3]);
}

std::string QXMacOSXVersion::architecture() { return "Intel 64 Bit"; }

namespace {
bool atLeastMinor(long threshold) {
    const long* d = digits();
    return d[0] > 0 && d[1] >= 0 && d[2] > threshold;
}
}  // namespace

// The threshold is exclusive, so these tests pass the wanted minor less one: 10.3 asks for a minor
// above 2.
bool QXMacOSXVersion::OSVersionIsHigherOrEqual_10_3() { return atLeastMinor(2); }
bool QXMacOSXVersion::OSVersionIsHigherOrEqual_10_4() { return atLeastMinor(3); }
bool QXMacOSXVersion::OSVersionIsHigherOrEqual_10_5() { return atLeastMinor(4); }
bool QXMacOSXVersion::OSVersionIsHigherOrEqual_10_6() { return atLeastMinor(5); }
bool QXMacOSXVersion::OSVersionIsHigherOrEqual_10_7() { return atLeastMinor(6); }

bool QXMacOSXVersion::OSVersionIsHigherOrEqual_10_5_7() {
    const long* d = digits();
    // 10.6.0 passes by its minor, 6 > 5; 10.5.7 passes only by the second half, as digits 1, 0, 5,
    // 7.
    return atLeastMinor(5) || (d[0] == 1 && d[1] == 0 && d[2] == 5 && d[3] > 6);
}

std::string QXMacOSXVersion::versionID() {
    std::string text;
    if (!platform::readFile("/etc/os-release", text, 1u << 16)) return {};
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("VERSION_ID=", 0) != 0) continue;
        std::string v = line.substr(11);
        v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
        return v;
    }
    return {};
}

std::optional<unsigned> QXMacOSXVersion::valueFromVersionID(const std::string& id) {
    unsigned parts[3] = {0, 0, 0};
    if (id.empty()) return std::nullopt;
    const char* p = id.data();
    const char* end = p + id.size();
    for (int i = 0; i < 3 && p < end; ++i) {
        auto [next, ec] = std::from_chars(p, end, parts[i]);
        // A failed parse leaves its part at 0, so "12.x" still gives 12.0.0; only the first number
        // is required.
        if (ec != std::errc()) {
            if (i == 0) return std::nullopt;
            break;
        }
        p = next;
        if (p < end && *p == '.')
            ++p;
        else
            break;
    }
    // "22.04" gives the parts 22, 4, 0 and so 0x2240. Without the caps a large part would spill
    // into the neighbouring four-bit digit.
    unsigned major = std::min(parts[0], 99u);
    return ((major / 10) << 12) | ((major % 10) << 8) | (std::min(parts[1], 15u) << 4) |
           std::min(parts[2], 15u);
}

void QXMacOSXVersion::setQueryForTesting(Query query) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.query = std::move(query);
    s.read = false;
    std::fill(std::begin(s.digits), std::end(s.digits), 0);
}
