/*
 * Runs one extraction on a detached thread: the archive is unpacked beside itself, the resulting
 * bundle is checked in full, and the outcome travels as a single flag to the main queue. There the
 * delegate hears either success or failure, never both. The test hook is the only state shared
 * between mounters, and it has its own mutex.
 */
#include "VEDeduver/KRDMGMounter.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include "VEDeduver/KRUpdateArchive.h"
#include "platform/Queue.h"
#include "platform/SystemLog.h"

namespace {

std::mutex hookMutex;
std::function<void()> willExtractHook;  // guarded by hookMutex

}  // namespace

void KRDMGMounter::setWillExtractHookForTesting(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    willExtractHook = std::move(hook);
}

void KRDMGMounter::mountPath(const std::string& path, const KRPublicKey& key,
                             const KRBundleVerifier::Expectation& expectation) {
    // Held by the thread and then by the queued report, so the mounter lives until its delegate
    // has been told.
    auto self = shared_from_this();
    std::thread([self, path, key, expectation] {
        bool ok = false;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(hookMutex);
            // Copied so that the hook runs without the lock; a hook that sets another hook would
            // otherwise deadlock.
            hook = willExtractHook;
        }
        if (hook) hook();
        try {
            std::string reason;
            std::string folder = std::filesystem::path(path).parent_path().string();
            auto bundle = KRUpdateArchive::extract(path, folder, expectation.name, key, reason);
            if (!bundle) {
                platform::systemLogf("ERROR could not extract the update: %s", reason.c_str());
            } else if (!KRBundleVerifier::verifyBundle(*bundle, key, expectation, reason)) {
                platform::systemLogf("ERROR the extracted update was refused: %s", reason.c_str());
                // A refused bundle must not stay in the folder where the installation looks; the
                // error code keeps a failed removal from throwing.
                std::error_code ec;
                std::filesystem::remove_all(*bundle, ec);
            } else {
                ok = true;
            }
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
