// The running system's version as four binary-coded decimal digits, highest
// first (0x1068 reads 10.6.8). Read once per process, under a lock, on first
// use; on Linux the value is made from VERSION_ID of /etc/os-release.
#pragma once

#include <functional>
#include <optional>
#include <string>

class QXMacOSXVersion {
  public:
    using Query = std::function<std::optional<unsigned>()>;

    static long majorHigh();
    static long majorLow();
    static long minor();
    static long bug();

    // "10.6.8" style: majorHigh and majorLow joined when majorHigh is not 0,
    // else "majorLow.minor.bug". "0.0.0" when the query failed.
    static std::string systemVersion();
    static std::string architecture();  // "Intel 64 Bit"

    static bool OSVersionIsHigherOrEqual_10_3();
    static bool OSVersionIsHigherOrEqual_10_4();
    static bool OSVersionIsHigherOrEqual_10_5();
    static bool OSVersionIsHigherOrEqual_10_6();
    static bool OSVersionIsHigherOrEqual_10_7();
    static bool OSVersionIsHigherOrEqual_10_5_7();

    // VERSION_ID of /etc/os-release as written there ("12", "22.04"),
    // quotes removed; "" when the file or the line is missing. Read anew at
    // every call.
    static std::string versionID();

    // The BCD value of an os-release VERSION_ID such as "12" or "22.04"
    // (each part capped at what its digits can hold); nothing when it has
    // no leading number.
    static std::optional<unsigned> valueFromVersionID(const std::string& versionID);

    // Replaces the system query and forgets the value read (tests).
    static void setQueryForTesting(Query query);
};
