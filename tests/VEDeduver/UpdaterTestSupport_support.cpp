#include <zlib.h>

#include <stdexcept>

#include "UpdaterTestSupport.h"
#include "platform/Paths.h"

namespace updatertest {

std::string gzip(const std::string& data, int layers) {
    std::string out = data;
    for (int i = 0; i < layers; ++i) {
        z_stream z{};
        if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK)
            throw std::runtime_error("deflateInit2");
        std::string packed(deflateBound(&z, out.size()) + 32, '\0');
        z.next_in = reinterpret_cast<Bytef*>(out.data());
        z.avail_in = static_cast<uInt>(out.size());
        z.next_out = reinterpret_cast<Bytef*>(packed.data());
        z.avail_out = static_cast<uInt>(packed.size());
        int rc = ::deflate(&z, Z_FINISH);
        deflateEnd(&z);
        if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
        packed.resize(z.total_out);
        out = std::move(packed);
    }
    return out;
}

std::string feed(const std::vector<FeedRelease>& releases) {
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed><AppName>Wavenest</AppName><Releases>";
    for (const auto& r : releases) {
        doc += "<Release><Version>" + r.version + "</Version>";
        if (!r.build.empty()) doc += "<BundleVersion>" + r.build + "</BundleVersion>";
        doc += std::string("<IsBeta>") + (r.beta ? "YES" : "NO") + "</IsBeta>";
        if (!r.minSystem.empty()) doc += "<MinSystemVersion>" + r.minSystem + "</MinSystemVersion>";
        doc += "<DownloadLink>http://127.0.0.1:9/Wavenest-" + r.version +
               ".tar.gz</DownloadLink><Changes><![CDATA[<p>" + r.version +
               "</p>]]></Changes></Release>";
    }
    return doc + "</Releases></feed>";
}

PrivatePreferences::PrivatePreferences()
    : prefs_(std::make_unique<platform::Preferences>(dir_.file("preferences.json"))) {
    QXUpdaterPreferencesManager::setPreferencesForTesting(prefs_.get());
}

PrivatePreferences::~PrivatePreferences() {
    QXUpdaterPreferencesManager::setPreferencesForTesting(nullptr);
}

nlohmann::json PrivatePreferences::storedFile() const {
    std::string text;
    if (!platform::readFile(prefs_->filePath(), text)) return nlohmann::json::object();
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace updatertest
