/*
 * Loads the feed on a background queue, unpacks and parses it into the release list, and reports
 * the outcome to the delegate on the main queue. Each stage that fails leaves its reason in the
 * error text and ends the load. The list is then filtered and sorted on request, with beta
 * releases offered only when the running version looks like a prerelease itself. Since the list is
 * written during the load, it should be read only after the report.
 */
#include "VEDeduver/KRReleaseController.h"

#include <algorithm>
#include <cctype>

#include "OrvelDB/QXKit/QXBundle.h"
#include "OrvelDB/QXKit/QXGzip.h"
#include "VEDeduver/KRReleaseParser.h"
#include "VEDeduver/KRURL.h"
#include "platform/Bundle.h"
#include "platform/HttpClient.h"
#include "platform/Queue.h"

std::shared_ptr<KRReleaseController> KRReleaseController::releaseController() {
    return std::make_shared<KRReleaseController>();
}

void KRReleaseController::fetchReleasesFromURL(const std::string& url) {
    // Keeps the controller alive across both queues; the delegate is looked up only on the main
    // queue and may be gone by then.
    auto self = shared_from_this();
    platform::dispatchGlobal([self, url] {
        bool ok = self->loadReleasesFromURL(url);
        platform::dispatchMain([self, ok] {
            auto delegate = self->delegate_.lock();
            if (!delegate) return;
            if (ok) {
                delegate->releaseControllerDidFinishLoading(*self);
            } else {
                delegate->releaseControllerDidFailToLoad(*self);
            }
        });
    });
}

namespace {
// Runs one step of the load; an exception of any kind is a failure whose
// reason lands in `error`.
template <typename Step>
bool guarded(std::string& error, const char* what, Step step) {
    // Clears the reason of an earlier load, so that a success leaves none behind.
    error.clear();
    try {
        return step();
    } catch (const std::exception& e) {
        error = std::string("exception while ") + what + " the feed: " + e.what();
    } catch (...) {
        error = std::string("unknown exception while ") + what + " the feed";
    }
    return false;
}
}  // namespace

bool KRReleaseController::loadReleasesFromURL(const std::string& url) {
    // Goes to load(), which calls loadData() directly, so an exception while parsing a fetched
    // feed is still reported as "loading".
    return guarded(error_, "loading", [&] { return load(url); });
}

bool KRReleaseController::loadReleasesFromData(std::string_view body) {
    return guarded(error_, "reading", [&] { return loadData(body); });
}

bool KRReleaseController::load(const std::string& url) {
    if (!KRURL::isWebURL(url)) {
        error_ = "not an http or https address: " + url;
        return false;
    }
    platform::HttpClientRequest request;
    request.url = url;
    request.maxReplyBytes = kMaxFeedBytes;
    request.maxRedirects = kMaxRedirects;
    auto response = platform::HttpClient::perform(request);
    if (!response.error.empty()) {
        error_ = response.error;
        return false;
    }
    if (!response.ok()) {
        error_ = "the server answered with status " + std::to_string(response.status);
        return false;
    }
    return loadData(response.body);
}

bool KRReleaseController::loadData(std::string_view body) {
    // The size limit applies to the unpacked bytes, separately from the limit on the reply: a
    // small reply can unpack to a very large document.
    auto document = QXData::inflateGzipWhilePossible(body, kMaxInflatedBytes);
    if (!document) {
        error_ = "the feed could not be unpacked (bad gzip data or larger than " +
                 std::to_string(kMaxInflatedBytes) + " bytes)";
        return false;
    }
    if (document->empty()) {
        error_ = "the feed is empty";
        return false;
    }
    KRReleaseParser parser(std::move(*document));
    bool complete = parser.parse();
    // Taken even when parsing stopped early: a damaged feed that yielded at least one release
    // counts as loaded. Failures before this point leave the previous list in place.
    releases_ = parser.parsedReleases();
    if (releases_.empty()) {
        error_ = complete ? "the feed lists no release"
                          : "the feed lists no release (" + parser.error() + ")";
        return false;
    }
    return true;
}

std::vector<KRReleaseRef> KRReleaseController::sortedReleases(bool includeBetas) const {
    std::vector<KRReleaseRef> sorted;
    for (const auto& r : releases_)
        if (r && (includeBetas || !r->isBeta)) sorted.push_back(r);
    // Highest build first. Equal builds keep their feed order: for builds 10, 12, 12 the first 12
    // in the feed ends up in front.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const KRReleaseRef& a, const KRReleaseRef& b) {
                         return a->compareByBundleVersion(*b) < 0;
                     });
    return sorted;
}

std::vector<KRReleaseRef> KRReleaseController::sortedReleases() const {
    return sortedReleases(shouldCheckForBetaReleases());
}

KRReleaseRef KRReleaseController::newestRelease() const {
    auto sorted = sortedReleases();
    // Null when nothing is left after the filter, for instance when the feed holds only betas and
    // the running version is a final one.
    return sorted.empty() ? nullptr : sorted.front();
}

bool KRReleaseController::shouldCheckForBetaReleases() {
    return shouldCheckForBetaReleases(
        QXBundle::versionString(platform::Bundle::mainBundle()).value_or(""));
}

bool KRReleaseController::shouldCheckForBetaReleases(std::string_view runningVersion) {
    std::string lower(runningVersion);
    // The cast to unsigned char matters: tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // One letter is enough, so "2.0b3", "2.0 Beta" and "2.0a1" all match, while "2.0" does not;
    // "pre" contains neither letter and needs its own test.
    return lower.find('a') != std::string::npos || lower.find('b') != std::string::npos ||
           lower.find("pre") != std::string::npos;
}
