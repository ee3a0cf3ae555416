/*
 * Builds a release from a bundle's own version data, composes its title and orders releases by
 * build number. The title is a stored string, so it has to be generated again after a name,
 * version or build changes.
 */
#include "VEDeduver/KRRelease.h"

#include <ctime>

#include "OrvelDB/QXKit/QXBundle.h"
#include "VEDeduver/KRVersion.h"
#include "platform/Bundle.h"

std::shared_ptr<KRRelease> KRRelease::mainBundleRelease() {
    return releaseFromBundle(platform::Bundle::mainBundle());
}

std::shared_ptr<KRRelease> KRRelease::releaseFromBundle(const platform::Bundle& bundle) {
    auto release = std::make_shared<KRRelease>();
    release->versionString = QXBundle::versionString(bundle).value_or("");
    release->bundleVersion = QXBundle::bundleVersion(bundle).value_or("");
    release->applicationName = QXBundle::bundleDisplayName(bundle).value_or("");
    release->generateTitle();
    return release;
}

void KRRelease::generateTitle() {
    title = applicationName + " " + versionString;
    if (!bundleVersion.empty()) title += " (" + bundleVersion + ")";
}

int64_t KRRelease::buildNumber() const { return KRVersion::buildNumber(bundleVersion); }

int KRRelease::compareByBundleVersion(const KRRelease& other) const {
    int64_t mine = buildNumber();
    int64_t theirs = other.buildNumber();
    if (mine == theirs) return 0;
    // Newest first: build 120 against 100 gives -1. Comparing instead of subtracting avoids
    // overflow and narrowing to int.
    return mine > theirs ? -1 : 1;
}

std::string KRRelease::description() const {
    std::string when = "(null)";
    if (date) {
        std::time_t t = std::chrono::system_clock::to_time_t(*date);
        std::tm tm{};
        char buf[40];
        // Stays "(null)" when the time cannot be converted or the text does not fit the buffer.
        if (gmtime_r(&t, &tm) && std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm))
            when = buf;
    }
    return title + " (date: " + when + ")";
}
