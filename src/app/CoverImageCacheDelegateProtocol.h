// What the cover image cache asks its delegate (the application delegate)
// for each lookup. Called on the main queue only. The answers are not owned
// by the cache; they must outlive the lookups started with them (the
// application delegate stops the artwork retriever's lookups before it
// drops them).
#pragma once

#include <string>

class WNBonjourBrowser;
class WNCoverImageCache;
class WNDataRetriever;

class CoverImageCacheDelegateProtocol {
  public:
    virtual ~CoverImageCacheDelegateProtocol() = default;

    // The data retriever over the merged database.
    virtual WNDataRetriever& dataRetrieverForCoverImageCache(WNCoverImageCache& cache) = 0;
    // The Bonjour browser, or nullptr before the application has made it
    // (at the end of its first import pass).
    virtual WNBonjourBrowser* bonjourBrowserForCoverImageCache(WNCoverImageCache& cache) = 0;
    // The instance's local service ID.
    virtual std::string localServiceIDForCoverImageCache(WNCoverImageCache& cache) = 0;
};
