// The extraction of a downloaded update archive on a thread of its own
// (the stand-in for attaching a disk image): the archive is extracted into
// its own folder, where the installation looks for the new bundle. One
// mounter per extraction; the report comes on the main queue, after which
// the updater drops the mounter.
#pragma once

#include <memory>
#include <string>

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
    // folder on a new detached thread and returns at once. A failure is
    // logged as "ERROR could not extract the update: <reason>".
    // Main queue.
    void mountPath(const std::string& path);

    void performMounterDidFinishDelegateSelector();
    void performMounterDidFailDelegateSelector();

  private:
    std::weak_ptr<KRDMGMounterDelegate> delegate_;  // main queue only
};
