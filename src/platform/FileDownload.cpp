/*
 * Runs one blocking libcurl transfer on a pool thread and posts its progress to the main queue.
 * The header callback remembers the suggested name, the first body bytes open the file, and later
 * ones are appended to it. The first failure is kept as text in the shared transfer state, and
 * that text decides at the end whether the file stays and which final report is posted. Cancelling
 * only sets a flag, which both the transfer and the waiting reports look at.
 */
#include "platform/FileDownload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/Paths.h"
#include "platform/Queue.h"

namespace platform {

namespace {

// A percent sign without two hex digits after it is kept as it stands: "a%20b" gives "a b", "5%"
// stays "5%".
std::string percentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() &&
            std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    size_t b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The state of one download, used by the pool thread alone except for the cancel flag. Reports
// copy what they need from it, so they may run after it is gone.
struct Transfer {
    CURL* curl = nullptr;
    int folderFd = -1;
    int fileFd = -1;
    std::string fileName;
    std::string folder;
    std::string url;
    std::string contentDisposition;
    FileDownload::DecideFileName decide;
    FileDownloadCallbacks callbacks;
    std::shared_ptr<std::atomic<bool>> cancelled;
    uint64_t received = 0;
    uint64_t maxBytes = 0;
    std::string error;  // set by the callbacks when they abort
    bool started = false;

    // The flag is read when the report runs, not when it is queued, so a cancel made on the main
    // queue also silences reports already waiting there.
    void post(std::function<void()> report) {
        auto flag = cancelled;
        dispatchMain([flag, report = std::move(report)] {
            if (!flag->load()) report();
        });
    }
};

// libcurl hands over one header line at a time and aborts the transfer if the result differs from
// the number of bytes given.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0) t->contentDisposition.clear();  // a new reply (redirect)
    // The header name with its colon is 20 characters, so the value starts at index 20.
    if (line.size() > 20 && strncasecmp(line.c_str(), "content-disposition:", 20) == 0)
        t->contentDisposition = trim(line.substr(20));
    return n;
}

// Opens the file when the first bytes of a 200 reply arrive.
bool begin(Transfer* t) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Redirects have been followed by now, so this is the status of the last reply.
    if (status != 200) {
        t->error = "the server answered with status " + std::to_string(status);
        return false;
    }
    char* effective = nullptr;
    curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &effective);
    // The URL after redirects is used, so that the fallback name comes from the address that
    // really served the file.
    std::string name = t->decide(
        FileDownload::suggestedFileName(t->contentDisposition, effective ? effective : t->url));
    // The name must be a single entry of the folder. A decoded "%2F" or the caller's own function
    // could have put a slash in it.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        t->error = "no usable file name";
        return false;
    }
    ::unlinkat(t->folderFd, name.c_str(), 0);
    // O_EXCL makes the open fail if something takes the name again after the removal, instead of
    // writing into it.
    t->fileFd = ::openat(t->folderFd, name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (t->fileFd < 0) {
        t->error = "cannot create " + joinPath(t->folder, name) + ": " + std::strerror(errno);
        return false;
    }
    // Set only once the file exists, because a non-empty name tells the cleanup in start that
    // there is a file to remove.
    t->fileName = name;
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    int64_t expected = length;
    t->post([cb = t->callbacks.didReceiveResponse, expected] {
        if (cb) cb(expected);
    });
    t->started = true;
    return true;
}

// Returning 0 for a non-empty block makes libcurl stop with a write error; the text stored just
// before says why.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!t->started && !begin(t)) return 0;
    // Checked before writing, so the file never grows past the limit. With a limit of 100 and 90
    // received, 10 more bytes pass and 11 fail.
    if (t->received + n > t->maxBytes) {
        t->error = "the download is larger than the limit";
        return 0;
    }
    if (!writeAll(t->fileFd, data, n)) {
        t->error = std::string("cannot write the download: ") + std::strerror(errno);
        return 0;
    }
    t->received += n;
    t->post([cb = t->callbacks.didReceiveDataOfLength, n] {
        if (cb) cb(n);
    });
    return n;
}

// A non-zero result aborts the transfer. libcurl also calls this while no data arrives, so a
// stalled download can be cancelled.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

// Blocks until the transfer ends and leaves the outcome in t.error, empty on success. Closing and
// removing the file is left to start.
void run(Transfer& t, const FileDownloadOptions& options) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        t.error = "cannot create a request";
        return;
    }
    CURL* h = curl.get();
    t.curl = h;
    // Decides the redirect rule below: a transfer begun over https may only be redirected to
    // https.
    bool https = t.url.size() >= 6 && strncasecmp(t.url.c_str(), "https:", 6) == 0;
    curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for time-outs, which would affect the whole process from a
    // pool thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
    // Seconds to milliseconds: the default 3600 becomes 3600000.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(options.totalTimeout.count()) * 1000L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.lowSpeedBytesPerSecond));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.lowSpeedTime.count()));
    // This acts on an announced length; onBody enforces the same limit when none was announced.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBytes));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Progress calls are off by default, and without them cancelling would have no effect on the
    // transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    CURLcode rc = curl_easy_perform(h);
    // A callback's own message comes first, since libcurl would report only a general write error
    // for it.
    if (!t.error.empty()) return;
    if (rc == CURLE_FILESIZE_EXCEEDED) {
        t.error = "the download is larger than the limit";
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
        t.error = "cancelled";
    } else if (rc != CURLE_OK) {
        t.error = curl_easy_strerror(rc);
    } else if (!t.started && !begin(&t)) {
        // An empty reply: a 200 makes an empty file, anything else fails.
    }
    // Forces the data to disk before success is reported, so that a late write error still counts
    // as a failure.
    if (t.error.empty() && t.fileFd >= 0 && ::fsync(t.fileFd) != 0)
        t.error = std::string("cannot write the download: ") + std::strerror(errno);
}

}  // namespace

// Splits the header at semicolons and compares keys without regard to case. For example,
// attachment; filename="a.zip"; filename*=UTF-8''b%20c.zip gives "b c.zip".
std::string FileDownload::suggestedFileName(const std::string& contentDisposition,
                                            const std::string& url) {
    // filename*=UTF-8''name wins over filename="name".
    std::string plain, extended;
    size_t pos = 0;
    while (pos < contentDisposition.size()) {
        size_t semi = contentDisposition.find(';', pos);
        std::string part = trim(contentDisposition.substr(
            pos, semi == std::string::npos ? std::string::npos : semi - pos));
        pos = semi == std::string::npos ? contentDisposition.size() : semi + 1;
        size_t eq = part.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(part.substr(0, eq));
        std::string value = trim(part.substr(eq + 1));
        if (strcasecmp(key.c_str(), "filename*") == 0) {
            size_t quote = value.find("''");
            if (quote != std::string::npos && strncasecmp(value.c_str(), "utf-8", 5) == 0)
                extended = percentDecode(value.substr(quote + 2));
        } else if (strcasecmp(key.c_str(), "filename") == 0) {
            // The length test keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            plain = value;
        }
    }
    if (!extended.empty()) return extended;
    if (!plain.empty()) return plain;
    std::string path = url;
    size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
        size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "" : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    return percentDecode(
        path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1));
}

std::shared_ptr<FileDownload> FileDownload::start(const std::string& url, const std::string& folder,
                                                  DecideFileName decide,
                                                  FileDownloadCallbacks callbacks,
                                                  FileDownloadOptions options) {
    // libcurl's global set-up must be done once, before any pool thread creates a handle.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto download = std::shared_ptr<FileDownload>(new FileDownload());
    auto t = std::make_shared<Transfer>();
    t->url = url;
    t->folder = folder;
    t->decide = std::move(decide);
    t->callbacks = std::move(callbacks);
    // The handle and the transfer share only this flag, so dropping the handle does not stop the
    // download.
    t->cancelled = download->cancelled_;
    t->maxBytes = options.maxBytes;
    dispatchGlobal([t, options] {
        t->folderFd = ::open(t->folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (t->folderFd < 0) {
            t->error = "cannot open " + t->folder + ": " + std::strerror(errno);
        } else {
            run(*t, options);
        }
        // The partial file is removed through the folder descriptor, so the folder is closed last.
        if (t->fileFd >= 0) ::close(t->fileFd);
        if (!t->error.empty() && !t->fileName.empty())
            ::unlinkat(t->folderFd, t->fileName.c_str(), 0);
        if (t->folderFd >= 0) ::close(t->folderFd);
        std::string path = joinPath(t->folder, t->fileName);
        if (t->error.empty()) {
            t->post([cb = t->callbacks.didFinish, path] {
                if (cb) cb(path);
            });
        } else {
            t->post([cb = t->callbacks.didFail, error = t->error] {
                if (cb) cb(error);
            });
        }
    });
    return download;
}

}  // namespace platform
