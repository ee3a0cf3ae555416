// An asynchronous download of one URL into a file of a given folder, the
// stand-in for the platform's file download: libcurl on a thread of the
// global pool, the reports on the main queue.
//
// Only http and https (redirects too, at most 5, never https to http),
// certificates always checked, a connect time-out, a low-speed abort, a
// total time-out and a size cap (a larger announced length is refused at
// once). Only status 200 is a download: an error page is a failure, and so
// is a reply shorter than its announced length. A failed or cancelled
// download removes its partial file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

struct FileDownloadOptions {
    uint64_t maxBytes = 512ull << 20;
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::seconds totalTimeout{3600};
    size_t lowSpeedBytesPerSecond = 1024;
    std::chrono::seconds lowSpeedTime{60};
};

// What the download reports, each on the main queue, in this order:
// response, data (any number of times), then finish or fail (exactly one,
// never after `cancel`).
struct FileDownloadCallbacks {
    // The expected length in bytes (-1 when not announced).
    std::function<void(int64_t expectedLength)> didReceiveResponse;
    std::function<void(size_t length)> didReceiveDataOfLength;
    std::function<void(const std::string& path)> didFinish;
    std::function<void(const std::string& error)> didFail;
};

class FileDownload {
  public:
    // Turns the server's suggested file name (Content-Disposition, else the
    // last segment of the URL's path, percent-decoded) into the name of the
    // file in the folder. Called on the download's thread.
    using DecideFileName = std::function<std::string(const std::string& suggested)>;

    // Starts the download into `folder`, which must exist. The file is
    // created anew (an earlier file of that name is removed), never through
    // a link.
    static std::shared_ptr<FileDownload> start(const std::string& url, const std::string& folder,
                                               DecideFileName decide,
                                               FileDownloadCallbacks callbacks,
                                               FileDownloadOptions options = {});

    // Stops the download within about a second; no report follows. Any
    // thread.
    void cancel() { cancelled_->store(true); }

    // The suggested name in the headers of a reply (Content-Disposition
    // filename* in UTF-8, else filename), else the URL's last path segment.
    static std::string suggestedFileName(const std::string& contentDisposition,
                                         const std::string& url);

  private:
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace platform
