/*
 * Turns one request description into one blocking libcurl transfer and folds the outcome into a
 * response that carries either a reply or an error text. The calling thread sets up a fresh
 * handle, runs it, and is called back from inside the transfer for header lines, body pieces and
 * progress. The callbacks can only stop the transfer, so they leave their reason in a record on
 * the caller's stack, which is read once libcurl returns. Library set-up comes before the first
 * handle.
 */
#include "platform/HttpClient.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <mutex>

namespace platform {

namespace {

// State the callbacks share during one transfer. It points into the request and the response, so
// both must stay in place until the transfer returns.
struct Sink {
    std::string* body;
    size_t maxBody;
    size_t headerBytes = 0;
    size_t maxHeaders;
    const std::function<bool(const char*, size_t)>* receiver;
    size_t bodyBytes = 0;
    bool tooLarge = false;
    bool refused = false;
};

// Any return value other than `n` makes libcurl fail the transfer. A piece that would cross the
// cap is dropped whole: with a cap of 10 and 8 bytes taken, a piece of 3 ends it and a piece of 2
// still fits.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    if (sink->bodyBytes + n > sink->maxBody) {
        sink->tooLarge = true;
        return 0;  // aborts the transfer
    }
    sink->bodyBytes += n;
    if (*sink->receiver) {
        if (!(*sink->receiver)(data, n)) {
            sink->refused = true;
            return 0;
        }
    } else {
        sink->body->append(data, n);
    }
    return n;
}

// The count is never reset, so the header blocks of followed redirects add up against the same
// cap.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    sink->headerBytes += n;
    if (sink->headerBytes > sink->maxHeaders) {
        sink->tooLarge = true;
        return 0;
    }
    (void)data;
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;  // 1 aborts
}

}  // namespace

void HttpClient::initialize() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClientResponse HttpClient::perform(const HttpClientRequest& request) {
    initialize();

    HttpClientResponse response;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        response.error = "cannot create a request";
        return response;
    }
    CURL* h = curl.get();
    // Filled by position: the 0 is `headerBytes`, so the field order of the struct matters here.
    Sink sink{&response.body, request.maxReplyBytes, 0, request.maxHeaderBytes,
              &request.bodyReceiver};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
    if (request.maxRedirects > 0) {
        bool https = request.url.size() >= 6 && strncasecmp(request.url.c_str(), "https:", 6) == 0;
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.maxRedirects);
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    } else {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    }
    // Keeps libcurl from using signals for time-outs, which would disturb a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count()));
    if (request.lowSpeedBytesPerSecond > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                         static_cast<long>(request.lowSpeedBytesPerSecond));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(request.lowSpeedTime.count()));
    }
    // Stops early when the server announces too large a length; a reply of unannounced length is
    // caught by the count in `onBody`.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxReplyBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    if (request.cancelled) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, request.cancelled.get());
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // The custom method changes only the word sent; without this libcurl would wait for a body
    // that a HEAD reply never has.
    if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (!request.body.empty()) {
        // libcurl keeps this pointer without copying; the explicit size lets the body hold zero
        // bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    struct curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    // A PUT or POST without a body still states its length: servers that
    // read a body for every PUT wait for one otherwise.
    if (request.body.empty() && (request.method == "PUT" || request.method == "POST"))
        headers = curl_slist_append(headers, "Content-Length: 0");
    // No cache between us and the server may answer for it.
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    // The list is not copied either, so it is freed only after the transfer.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    // The flags go first: a stop by `onBody` or `onHeader` otherwise shows only as a general write
    // error.
    if (sink.refused) {
        response.error = "refused by the receiver";
    } else if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        response.error = "reply too large";
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
        response.error = "cancelled";
    } else if (rc != CURLE_OK) {
        response.error = curl_easy_strerror(rc);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    // Drops a partial body; pieces already handed to a receiver cannot be taken back.
    if (!response.error.empty()) response.body.clear();
    return response;
}

}  // namespace platform
