// The extraction of a downloaded update archive on a thread of its own
// (the stand-in for attaching a disk image): the archive is extracted into
// its own folder, where the installation looks for the new bundle, and the
// extracted bundle is checked there, so that neither blocks the main queue.
// One mounter per extraction; the report comes on the main queue, after
// which the updater drops the mounter.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "VEDeduver/KRBundleVerifier.h"

class KRDMGMounter;

class KRDMGMounterDelegate {
  public:
    virtual ~KRDMGMounterDelegate() = default;
    virtual void mounterDidFinish(KRDMGMounter& mounter) = 0;
    virtual void mounterDidFail(KRDMGMounter& mounter) = 0;
};

class KRDMGMounter : public std::enable_shared_from_this<KRDMGMounter> {
  public:
    // The delegate is referenced, not owned; a gone delegate hears nothing.
    void setDelegate(std::weak_ptr<KRDMGMounterDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    std::weak_ptr<KRDMGMounterDelegate> delegate() const { return delegate_; }

    // Starts the extraction of the archive at `path` into the archive's
    // folder on a new detached thread and returns at once: the bundle
    // folder named `expectation.name` is extracted as its manifest, signed
    // with `key`, allows (KRUpdateArchive), then checked in full against
    // the key and the expectation (KRBundleVerifier). A failure is logged
    // as "ERROR could not extract the update: <reason>" or "ERROR the
    // extracted update was refused: <reason>". Main queue.
    void mountPath(const std::string& path, const KRPublicKey& key,
                   const KRBundleVerifier::Expectation& expectation);

    // Tests: called on the extracting thread before the archive is read.
    static void setWillExtractHookForTesting(std::function<void()> hook);

    void performMounterDidFinishDelegateSelector();
    void performMounterDidFailDelegateSelector();

  private:
    std::weak_ptr<KRDMGMounterDelegate> delegate_;  // main queue only
};
