#include "app/WNAudioRetriever.h"

#include <exception>

#include "platform/HttpClient.h"
#include "platform/Queue.h"

WNAudioRetriever::WNAudioRetriever() : limits_(Limits{}) {}

WNAudioRetriever& WNAudioRetriever::sharedWNAudioRetriever() {
    static WNAudioRetriever* shared = new WNAudioRetriever();
    return *shared;
}

void WNAudioRetriever::retrieveAudioDataForSong(const std::shared_ptr<Song>& song,
                                                const std::optional<std::string>& url,
                                                Completion completion) const {
    if (!song || !url || url->empty()) {
        completion(nullptr, song ? "the owner of the song cannot be reached" : "no song");
        return;
    }
    platform::HttpClientRequest request;
    request.url = *url;
    request.connectTimeout = limits_.connectTimeout;
    request.lowSpeedBytesPerSecond = limits_.lowSpeedBytesPerSecond;
    request.lowSpeedTime = limits_.lowSpeedTime;
    request.totalTimeout = limits_.totalTimeout;
    request.maxReplyBytes = limits_.maxBytes;
    platform::dispatchGlobal([request = std::move(request), completion = std::move(completion)] {
        std::shared_ptr<const std::string> bytes;
        std::string error;
        try {
            auto response = platform::HttpClient::perform(request);
            if (!response.error.empty()) {
                error = response.error + " (" + request.url + ")";
            } else if (response.status != 200) {
                error = "status " + std::to_string(response.status) + " (" + request.url + ")";
            } else if (response.body.empty()) {
                error = "empty reply (" + request.url + ")";
            } else {
                bytes = std::make_shared<const std::string>(std::move(response.body));
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        platform::dispatchMain(
            [completion, bytes = std::move(bytes), error] { completion(bytes, error); });
    });
}
