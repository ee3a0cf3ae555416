#include "VEDeduver/KRDMGMounter.h"

#include <filesystem>
#include <thread>

#include "VEDeduver/KRArchiveExtractor.h"
#include "platform/Queue.h"
#include "platform/SystemLog.h"

void KRDMGMounter::mountPath(const std::string& path) {
    auto self = shared_from_this();
    std::thread([self, path] {
        bool ok = false;
        try {
            std::string reason;
            std::string folder = std::filesystem::path(path).parent_path().string();
            ok = KRArchiveExtractor::extract(path, folder, reason);
            if (!ok) platform::systemLogf("ERROR could not extract the update: %s", reason.c_str());
        } catch (const std::exception& e) {
            platform::systemLogf("ERROR could not extract the update: %s", e.what());
        }
        platform::dispatchMain([self, ok] {
            if (ok) {
                self->performMounterDidFinishDelegateSelector();
            } else {
                self->performMounterDidFailDelegateSelector();
            }
        });
    }).detach();
}

void KRDMGMounter::performMounterDidFinishDelegateSelector() {
    if (auto d = delegate_.lock()) d->mounterDidFinish(*this);
}

void KRDMGMounter::performMounterDidFailDelegateSelector() {
    if (auto d = delegate_.lock()) d->mounterDidFail(*this);
}
