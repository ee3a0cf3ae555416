// The release loader: fetches the feed on a global-queue thread, takes off
// its gzip layers, parses it and reports to its delegate on the main queue.
//
// A controller loads once. It keeps itself alive (shared_ptr) until its
// report has run; the delegate is held weakly, so a delegate that is gone
// hears nothing. `releases_` and `error_` are written on the loader thread
// before the report is queued and read on the main queue after it; nothing
// touches them in between, so no lock guards them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "VEDeduver/KRRelease.h"

class KRReleaseController;

class KRReleaseControllerDelegate {
  public:
    virtual ~KRReleaseControllerDelegate() = default;
    // Main queue. The feed held at least one release.
    virtual void releaseControllerDidFinishLoading(KRReleaseController& controller) = 0;
    // Main queue. The feed was not fetched, was refused or held no release;
    // controller.error() says why.
    virtual void releaseControllerDidFailToLoad(KRReleaseController& controller) = 0;
};

class KRReleaseController : public std::enable_shared_from_this<KRReleaseController> {
  public:
    static constexpr size_t kMaxFeedBytes = size_t(8) << 20;       // on the wire
    static constexpr size_t kMaxInflatedBytes = size_t(16) << 20;  // after gzip
    static constexpr long kMaxRedirects = 5;

    static std::shared_ptr<KRReleaseController> releaseController();

    // Starts the load on the global queue and returns at once; the delegate
    // hears the outcome on the main queue. Any thread.
    void fetchReleasesFromURL(const std::string& url);

    // The load itself, blocking (the loader thread; tests): only http and
    // https addresses, redirects within those (never from https to http),
    // a 2xx status, the caps above. True when the feed held a release.
    // Never throws: every exception is a failure with its reason.
    bool loadReleasesFromURL(const std::string& url);
    // Inflating and parsing of a fetched body; the same rules.
    bool loadReleasesFromData(std::string_view body);

    // Highest build first (equal builds in feed order); betas only when
    // `includeBetas`. The plain form asks shouldCheckForBetaReleases().
    std::vector<KRReleaseRef> sortedReleases(bool includeBetas) const;
    std::vector<KRReleaseRef> sortedReleases() const;
    // The first of sortedReleases(), or nothing.
    KRReleaseRef newestRelease() const;

    // Betas count when the running version (the main bundle's) contains
    // "a", "b" or "pre" in any case.
    static bool shouldCheckForBetaReleases();
    static bool shouldCheckForBetaReleases(std::string_view runningVersion);

    const std::vector<KRReleaseRef>& releases() const { return releases_; }
    void setReleases(std::vector<KRReleaseRef> releases) { releases_ = std::move(releases); }
    void setDelegate(std::weak_ptr<KRReleaseControllerDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    // Why the last load failed; empty after a success.
    const std::string& error() const { return error_; }

  private:
    bool load(const std::string& url);
    bool loadData(std::string_view body);

    std::vector<KRReleaseRef> releases_;
    std::weak_ptr<KRReleaseControllerDelegate> delegate_;
    std::string error_;
};
