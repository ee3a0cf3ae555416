// The release feed as the loader reads it: gzip layers, then the parser.
#include <cstdlib>
#include <string_view>

#include "VEDeduver/KRReleaseController.h"
#include "VEDeduver/KRReleaseParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KRReleaseController controller;
    bool ok = controller.loadReleasesFromData(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (ok == controller.releases().empty()) std::abort();  // success means a release
    if (controller.releases().size() > KRReleaseParser::kMaxReleases) std::abort();
    for (const auto& r : controller.sortedReleases(true)) {
        (void)r->description();
        if (r->releaseNotes.size() > KRReleaseController::kMaxInflatedBytes) std::abort();
    }
    return 0;
}
