// One release of the feed, or the running application. Shared by reference
// (std::shared_ptr) among the updater's objects; not synchronised: made on
// the loader's thread and read on the main queue after the loader's report.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class Bundle;
}

class KRRelease {
  public:
    using Date = std::chrono::system_clock::time_point;

    std::string title;
    std::optional<Date> date;
    std::string applicationName;
    std::string releaseNotes;      // HTML bytes of the feed's "Changes"
    std::string updateConditions;  // HTML bytes of "UpdateConditions"
    std::optional<std::string> fileURL;
    std::string versionString;
    std::string bundleVersion;  // a build number, compared as an integer
    bool isBeta = false;
    bool showOnWebsite = false;  // kept from the feed; nothing reads it
    // The lowest system version the release runs on, as integer components
    // ("10.6.8" -> 10, 6, 8); for the running application, the running
    // system's version. Empty means no requirement.
    std::vector<uint64_t> minSystemVersion;

    // The running application's release (the main bundle).
    static std::shared_ptr<KRRelease> mainBundleRelease();
    // Version, build and display name of the bundle, title generated.
    static std::shared_ptr<KRRelease> releaseFromBundle(const platform::Bundle& bundle);

    // "<name> <version> (<build>)", or "<name> <version>" without a build.
    void generateTitle();

    // The build number read as an integer (KRVersion::buildNumber).
    int64_t buildNumber() const;
    // <0 when this release sorts first (its build is higher), >0 when the
    // other one does, 0 for equal builds. Sort with std::stable_sort so that
    // equal builds keep their feed order.
    int compareByBundleVersion(const KRRelease& other) const;

    // "<title> (date: <date>)"; the date as "YYYY-MM-DD HH:MM:SS +0000", or
    // "(null)" when there is none.
    std::string description() const;
};

using KRReleaseRef = std::shared_ptr<KRRelease>;
