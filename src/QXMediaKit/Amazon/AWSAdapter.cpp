/*
 * Looks up album artwork through signed product searches and delivers it on the main queue. A
 * search takes a ticket, waits for the semaphore and moves to the global queue, where runSearch
 * pages through the results, fetches one cover for the first album kept, then queues the
 * completion and posts what was found. A shared flag, read between requests and handed to the HTTP
 * client, cancels the running search; ticket numbers cancel those still waiting. The semaphore
 * taken at the start is given back when runSearch ends, so the two must stay paired.
 */
#include "QXMediaKit/Amazon/AWSAdapter.h"

#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "OrvelDB/QXKit/QXData.h"
#include "OrvelDB/QXKit/QXNotificationCenter.h"
#include "OrvelDB/QXKit/QXString.h"
#include "OrvelDB/QXKit/QXUnicode.h"
#include "QXMediaKit/Amazon/hmac/hmac_sha2.h"
#include "platform/HttpClient.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"
#include "platform/SystemLog.h"

// A search posts the first name once it is past its initial cancel check, then one of the other
// two, or neither when no album was found. An exact match carries one album object under "hit",
// the other result an array under "hits".
const char* const kAWSAdapterStartedSearchNofitication = "AWSAdapterStartedSearchNofitication";
const char* const kAWSAdapterFoundExactMatchNotification = "AWSAdapterFoundExactMatchNotification";
const char* const kAWSAdapterFoundAlbumsNotification = "AWSAdapterFoundAlbumsNotification";

namespace {

// Used both in the signed text and in the final URL; the two must agree or the signature does not
// match the request.
constexpr const char* kRequestPath = "/onca/xml";
// The page limit the artwork lookup asks for; "awsMaxPages" may lower it.
constexpr int64_t kDefaultMaxPages = 200;

// The steady clock keeps the spacing between requests right when the wall clock is set.
class SteadyPacingClock final : public AWSPacingClock {
  public:
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }
    void sleepUntil(std::chrono::steady_clock::time_point when) override {
        std::this_thread::sleep_until(when);
    }
};

std::string lowercase(const std::string& text) { return QXUnicode::lowercase(text); }

struct Endpoint {
    std::string scheme;
    std::string authority;  // lower-case host, with ":port" when given
};

// Without "://" the scheme is https. Any path is dropped, as kRequestPath takes its place:
// "Host:8080/path" gives "https" and "host:8080".
Endpoint parseEndpoint(const std::string& address) {
    Endpoint e{"https", address};
    if (auto sep = address.find("://"); sep != std::string::npos) {
        e.scheme = lowercase(address.substr(0, sep));
        e.authority = address.substr(sep + 3);
    }
    if (auto slash = e.authority.find('/'); slash != std::string::npos) e.authority.resize(slash);
    e.authority = lowercase(e.authority);
    return e;
}

// UTC, as the final Z states; the result has 20 characters and fits the buffer. gmtime_r fills a
// local struct, so searches off the main thread share no static one.
std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Posts on the main queue without waiting: a search never waits for the
// main queue, which may itself be waiting for the global queue to finish.
void post(const std::string& name, std::shared_ptr<void> object, nlohmann::json userInfo) {
    QXNotificationCenter::postNotificationNameToMainThread(
        platform::NotificationCenter::defaultCenter(), name, std::move(object), std::move(userInfo),
        /*waitUntilDone=*/false);
}

nlohmann::json toJson(const AWSAdapter::AlbumDescription& album) {
    // Starts as an object so that an album without any fields becomes {} and not null.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : album) out[k] = v;
    return out;
}

}  // namespace

std::shared_ptr<AWSAdapter> AWSAdapter::sharedInstance() {
    static std::shared_ptr<AWSAdapter> shared = create(platform::Preferences::standard());
    return shared;
}

// The adapter has to be held by a shared_ptr, because searches call shared_from_this. Passing a
// clock lets the caller control the pacing between pages.
std::shared_ptr<AWSAdapter> AWSAdapter::create(platform::Preferences& preferences,
                                               std::shared_ptr<AWSPacingClock> clock) {
    if (!clock) clock = std::make_shared<SteadyPacingClock>();
    return std::shared_ptr<AWSAdapter>(new AWSAdapter(preferences, std::move(clock)));
}

AWSAdapter::AWSAdapter(platform::Preferences& preferences, std::shared_ptr<AWSPacingClock> clock)
    : preferences_(preferences),
      clock_(std::move(clock)),
      doLogAWSAdapter_(preferences.optionalBool("logAWSTraffic").value_or(false)) {}

// The format must take exactly one %s. The switch is read once, in the constructor, so a later
// change of the preference does not reach an existing adapter.
void AWSAdapter::trafficLog(const char* format, const std::string& value) const {
    if (doLogAWSAdapter_) platform::systemLogf(format, value.c_str());
}

void AWSAdapter::startDownloadingAlbumArtworkForArtist(const std::string& artist,
                                                       const std::string& album, int64_t maxPages,
                                                       Completion completion) {
    // The wait below can last as long as another search, which would freeze the main thread.
    if (platform::mainQueue().isMainThread()) {
        throw std::logic_error(
            "Invalid parameter not satisfying: !platform::mainQueue().isMainThread()");
    }
    // Taken before the wait, so that a search still queued can be cancelled. With ticket 1 running
    // and 2 and 3 waiting, cancelSearches stores 3: both later start with their flag set and end
    // without a request, while ticket 4 runs normally.
    const uint64_t ticket = ++lastTicket_;
    awsAccessSemaphore_.wait();
    auto cancelled = std::make_shared<std::atomic<bool>>(ticket <= cancelledThrough_.load());
    {
        std::lock_guard lock(runningMutex_);
        runningSearchCancelled_ = cancelled;
    }
    // Checked again because cancelSearches may have run after the first check but before the flag
    // was published above; it would then have found no flag of this search to set.
    if (ticket <= cancelledThrough_.load()) cancelled->store(true);  // cancelled meanwhile
    // This reference keeps the adapter alive until runSearch has returned, including the release
    // of its semaphore.
    auto self = shared_from_this();
    platform::globalQueue().async(
        [self, artist, album, maxPages, cancelled, completion = std::move(completion)] {
            self->runSearch(artist, album, maxPages, cancelled, completion);
        });
}

void AWSAdapter::cancelSearches() {
    // Stored before the lock is taken: a search that publishes its flag after this function has
    // looked then sees the new number in its second check.
    cancelledThrough_.store(lastTicket_.load());
    std::lock_guard lock(runningMutex_);
    if (runningSearchCancelled_) runningSearchCancelled_->store(true);
}

void AWSAdapter::runSearch(const std::string& artist, const std::string& album, int64_t maxPages,
                           const std::shared_ptr<std::atomic<bool>>& cancelled,
                           const Completion& completion) {
    // The next search may start whatever happens to this one.
    struct Release {
        AWSAdapter& adapter;
        ~Release() {
            {
                std::lock_guard lock(adapter.runningMutex_);
                // Cleared before the signal; the other way round, the next search could publish
                // its flag first and have it erased here, and could then no longer be cancelled.
                adapter.runningSearchCancelled_.reset();
            }
            adapter.awsAccessSemaphore_.signal();
        }
    } release{*this};
    // Cancelled while waiting: the completion still runs, with no image, but no notification is
    // posted.
    if (cancelled->load()) {
        platform::mainQueue().async([completion] { completion(std::nullopt, false); });
        return;
    }
    auto self = shared_from_this();
    post(kAWSAdapterStartedSearchNofitication, self, nullptr);
    bool exact = false;
    auto albums = searchPages(artist, album, maxPages, exact, cancelled);
    if (albums.empty()) {
        platform::mainQueue().async([completion] { completion(std::nullopt, false); });
    } else {
        // The front album is the exact match when there is one, since searchPages then returns
        // that album alone.
        auto image = imageFromAlbumDescription(albums.front(), preferredImageSize(), cancelled);
        platform::mainQueue().async([completion, image, exact] { completion(image, exact); });
        if (exact) {
            post(kAWSAdapterFoundExactMatchNotification, self, {{"hit", toJson(albums.front())}});
        } else {
            nlohmann::json hits = nlohmann::json::array();
            for (const auto& a : albums) hits.push_back(toJson(a));
            post(kAWSAdapterFoundAlbumsNotification, self, {{"hits", hits}});
        }
    }
}

std::vector<AWSAdapter::AlbumDescription> AWSAdapter::albumsForArtist(const std::string& artist,
                                                                      const std::string& album,
                                                                      int64_t maxPages,
                                                                      bool& foundExactMatch) {
    // Runs on the caller's thread without ticket or semaphore; with a null flag, cancelSearches
    // has no effect on it.
    return searchPages(artist, album, maxPages, foundExactMatch, nullptr);
}

std::vector<AWSAdapter::AlbumDescription> AWSAdapter::searchPages(
    const std::string& artist, const std::string& album, int64_t maxPages, bool& foundExactMatch,
    const std::shared_ptr<std::atomic<bool>>& cancelled) {
    foundExactMatch = false;
    std::vector<AlbumDescription> result;
    std::string endpoint = preferences_.stringForKey("awsEndpoint");
    std::string accessKey = preferences_.stringForKey("awsAccessKeyID");
    std::string secret = preferences_.stringForKey("awsSecretAccessKey");
    // The settings are read anew for each search; with one missing, the caller gets an empty list,
    // the same as when nothing was found.
    if (endpoint.empty() || accessKey.empty() || secret.empty()) {
        platform::systemLog("AWSAdapter: no product-search endpoint, access key or secret key set");
        return result;
    }
    int64_t limit = maxPages;
    int64_t setting = preferences_.optionalInteger("awsMaxPages").value_or(kDefaultMaxPages);
    // The setting can lower the caller's limit but not raise it, and zero or a negative value
    // leaves it alone. Without a setting, 500 pages asked become 200 and 10 stay 10.
    if (setting > 0 && setting < limit) limit = setting;

    const std::string wantedAlbum = lowercase(album);
    // One page is assumed until a reply gives the total, so a failed first request ends the
    // search.
    int64_t pageCount = 1;
    std::optional<std::chrono::steady_clock::time_point> lastRequest;
    for (int64_t page = 1; page <= pageCount; ++page) {
        std::map<std::string, std::string> parameters = {
            {"Operation", "ItemSearch"},
            {"Service", "AWSECommerceService"},
            {"SearchIndex", "Music"},
            {"ResponseGroup", "Images,Small"},
            {"Artist", artist},
            {"Title", album},
            {"ItemPage", std::to_string(page)},
            {"AWSAccessKeyId", accessKey},
            {"Timestamp", timestamp()},
        };
        std::string url = hmacSignedRequestWithRestParameters(parameters, secret, endpoint);
        trafficLog("AWS request: %s", url);
        // Spacing counts from the start of the previous request, so a slow reply uses up part or
        // all of the wait. The cancel check comes after the sleep to catch a cancel made during
        // it.
        if (lastRequest) clock_->sleepUntil(*lastRequest + kRequestSpacing);
        if (cancelled && cancelled->load()) break;
        lastRequest = clock_->now();

        platform::HttpClientRequest request;
        request.url = url;
        request.connectTimeout = kConnectTimeout;
        request.totalTimeout = kTotalTimeout;
        request.maxReplyBytes = AWSXMLDocument::kMaxBytes;
        request.cancelled = cancelled;
        auto reply = platform::HttpClient::perform(request);
        trafficLog("received from Amazon:\n%s", reply.error.empty() ? reply.body : reply.error);
        // A failed or unreadable page is skipped, not retried; the page count already known stands
        // and the pages after it are still asked for.
        if (!reply.ok()) continue;
        auto doc = AWSXMLDocument::documentWithData(reply.body);
        if (!doc) continue;

        if (auto total = doc->textAtPath("ItemSearchResponse/Items/TotalPages")) {
            int64_t value = std::strtoll(total->c_str(), nullptr, 10);
            // With a limit of 200, a total of 37 gives 37 and 1200 gives 200. Text that is not a
            // number reads as 0, which ends the loop after this page's items.
            pageCount = value < limit ? value : limit;
        }
        for (const auto& item : doc->elementsAtPath("ItemSearchResponse/Items/Item")) {
            AlbumDescription description = albumDescriptionFromXMLElement(item);
            auto title = description.find("album");
            // Only the title is compared, ignoring case. The first match drops the albums gathered
            // so far and saves the remaining pages.
            if (title != description.end() && lowercase(title->second) == wantedAlbum) {
                foundExactMatch = true;
                return {description};
            }
            result.push_back(std::move(description));
        }
    }
    return result;
}

AWSAdapter::AlbumDescription AWSAdapter::albumDescriptionFromXMLElement(
    const AWSXMLDocument::Element& item) {
    static const std::pair<const char*, const char*> kPaths[] = {
        {"album", "ItemAttributes/Title"},
        {"imageURL", "LargeImage/URL"},
        {"imageURLMedium", "MediumImage/URL"},
        {"imageURLSmall", "SmallImage/URL"},
    };
    AlbumDescription out;
    for (const auto& [key, path] : kPaths) {
        // A missing element leaves its key out, which imageFromAlbumDescription takes as a size
        // not offered.
        if (auto text = item.textAtPath(path)) out[key] = *text;
    }
    return out;
}

std::string AWSAdapter::escapeStringForRequest(const std::string& text) {
    // RFC 3986: only the unreserved characters stay as they are, so the
    // signed text is exactly what the service rebuilds from the query.
    return QXString::stringByAddingURLPercentEscapesIncludingReservedCharacters(text);
}

std::string AWSAdapter::sortedRestParametersForDictionary(
    const std::map<std::string, std::string>& parameters) {
    std::string out;
    // Upper case sorts before lower case, so "AWSAccessKeyId" precedes "Artist" ('W' is below
    // 'r'). The signature covers this order.
    for (const auto& [name, value] : parameters) {  // std::map: byte order of the names
        if (!out.empty()) out += '&';
        out += escapeStringForRequest(name) + "=" + escapeStringForRequest(value);
    }
    return out;
}

std::string AWSAdapter::hmacSignedRequestWithRestParameters(
    const std::map<std::string, std::string>& parameters, const std::string& key,
    const std::string& webserviceAddress) const {
    Endpoint endpoint = parseEndpoint(webserviceAddress);
    std::string query = sortedRestParametersForDictionary(parameters);
    trafficLog("sorted params: \n%s", query);
    // Four lines: method, lower-case host, path and query. The query is reused unchanged in the
    // URL, so what is sent is what was signed.
    std::string toSign = "GET\n" + endpoint.authority + "\n" + kRequestPath + "\n" + query;
    trafficLog("string to sign: \n%s", toSign);

    unsigned char mac[SHA256_DIGEST_SIZE];
    hmac_sha256(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                reinterpret_cast<const unsigned char*>(toSign.data()), toSign.size(), mac,
                sizeof mac);
    std::string signature = QXData::dataByEncodingBase64WithNewlines(
        std::string_view(reinterpret_cast<char*>(mac), sizeof mac), false);
    trafficLog("signature 64 data: %s", signature);
    trafficLog("signature: '%s'", signature);
    // Base64 can hold '+', '/' and '=', which have meanings of their own in a query; the 32-byte
    // digest ends in one '=', sent as %3D.
    std::string escaped = escapeStringForRequest(signature);
    trafficLog("escaped signature: '%s'", escaped);
    return endpoint.scheme + "://" + endpoint.authority + kRequestPath + "?" + query +
           "&Signature=" + escaped;
}

std::optional<platform::BitmapImage> AWSAdapter::imageFromAlbumDescription(
    const AlbumDescription& album, int preferringSize,
    const std::shared_ptr<std::atomic<bool>>& cancelled) {
    static const char* const kLargeFirst[] = {"imageURL", "imageURLMedium", "imageURLSmall"};
    static const char* const kMediumFirst[] = {"imageURLMedium", "imageURL", "imageURLSmall"};
    static const char* const kSmallFirst[] = {"imageURLSmall", "imageURLMedium", "imageURL"};
    // Also the order for an unknown size, which is logged but still yields a cover.
    const char* const* order = kLargeFirst;
    switch (preferringSize) {
        case 0:
        case 1:
            break;
        case 2:
            order = kMediumFirst;
            break;
        case 3:
            order = kSmallFirst;
            break;
        default:
            platform::systemLogf("WARNING: unknown image size: %li",
                                 static_cast<long>(preferringSize));
    }
    // A size that is absent, fails to load or is a placeholder gives way to the next: a preference
    // of 2 tries medium, large, then small.
    for (int i = 0; i < 3; ++i) {
        auto it = album.find(order[i]);
        if (it == album.end()) continue;
        if (auto image = imageFromURLString(it->second, cancelled)) return image;
    }
    return std::nullopt;
}

std::optional<platform::BitmapImage> AWSAdapter::imageFromURLString(
    const std::string& url, const std::shared_ptr<std::atomic<bool>>& cancelled) {
    // Checked for each candidate, so after a cancel the remaining sizes are passed over without a
    // download.
    if (url.empty() || (cancelled && cancelled->load())) return std::nullopt;
    platform::HttpClientRequest request;
    request.url = url;
    request.connectTimeout = kConnectTimeout;
    request.totalTimeout = kTotalTimeout;
    request.maxReplyBytes = kMaxImageBytes;
    request.cancelled = cancelled;
    auto reply = platform::HttpClient::perform(request);
    if (!reply.ok()) return std::nullopt;
    auto image = platform::BitmapImage::imageWithData(std::move(reply.body));
    // The service answers a missing cover with a 1x1 placeholder.
    if (!image || (image->width() == 1 && image->height() == 1)) return std::nullopt;
    return image;
}
