// Shared pieces of the updater tests: gzip layers, feed documents, a
// private preferences file and a scripted UI port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VEDeduver/KRBundleVerifier.h"
#include "VEDeduver/QXUpdaterPreferencesManager.h"
#include "VEDeduver/VEDeduverUserInterface.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"

namespace updatertest {

// `layers` gzip layers around the data.
std::string gzip(const std::string& data, int layers = 1);

struct FeedRelease {
    FeedRelease(std::string v, std::string b, bool isBeta = false, std::string min = "")
        : version(std::move(v)), build(std::move(b)), beta(isBeta), minSystem(std::move(min)) {}
    std::string version;
    std::string build;
    bool beta = false;
    std::string minSystem;
};
// A feed document of application "Wavenest" with these releases.
std::string feed(const std::vector<FeedRelease>& releases);

// One entry of an archive made by writeTar.
struct ArchiveEntry {
    std::string name;
    unsigned type = 0;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO, ...
    unsigned mode = 0644;
    std::string data;
    std::string linkTarget;
    std::string hardlinkTarget;
    size_t headerPadding = 0;  // pads the entry's pax header by about this many bytes
    static ArchiveEntry file(std::string n, std::string d, unsigned m);
    static ArchiveEntry folder(std::string n, unsigned m);
    static ArchiveEntry symlink(std::string n, std::string target);
    static ArchiveEntry hardlink(std::string n, std::string target);
    static ArchiveEntry special(std::string n, unsigned type);
};
// Writes a pax tar archive with libarchive's writer, gzip-compressed when
// `gzip`, else with `filter` (an ARCHIVE_FILTER_* code).
void writeTar(const std::string& path, const std::vector<ArchiveEntry>& entries, bool gzip,
              int filter = 0);
// Sets the LZMA2 dictionary size that the first block of the xz file at
// `path` declares (its property byte: 37 = 1.5 GiB, 40 = 4 GiB - 1), as a
// hostile archive would; the data still decodes with it.
void setXzDictionarySize(const std::string& path, unsigned char code);
// `n` bytes that do not compress.
std::string noise(size_t n);
// A file of `size` bytes that is one hole but for its last byte "x": only
// that byte is stored.
void makeSparseFile(const std::string& path, uint64_t size);
// Packs the `members` of `folder` into a gzip tar archive with GNU tar, in
// the order of a release (tests/tools/pack_bundle.sh: the manifest and its
// signature first), holes of sparse files as holes (a few bytes per file
// whatever its size).
void packWithTar(const std::string& folder, const std::vector<std::string>& members,
                 const std::string& archive);

// An Ed25519 key pair made for the test.
class TestSigningKey {
  public:
    TestSigningKey();
    ~TestSigningKey();
    TestSigningKey(const TestSigningKey&) = delete;
    TestSigningKey& operator=(const TestSigningKey&) = delete;
    KRPublicKey publicKey() const;
    std::string sign(const std::string& message) const;
    void writePrivateKeyPem(const std::string& path) const;

  private:
    void* pkey_;  // EVP_PKEY
};

// An installed-looking bundle at `root`: bin/wavenest, the resources with
// an Info.plist of the name, version and build, and a few files.
void makeBundleTree(const std::string& root, const std::string& version, const std::string& build,
                    const std::string& name = "Wavenest");
// Writes MANIFEST for the tree at `root` as it stands (modes as found) and
// signs it with `key`.
void signBundle(const std::string& root, const TestSigningKey& key, const std::string& name,
                const std::string& version, const std::string& build);

// A preferences file of its own, used by the updater while alive.
class PrivatePreferences {
  public:
    PrivatePreferences();
    ~PrivatePreferences();
    platform::Preferences& prefs() { return *prefs_; }
    // The stored file read anew, as the next run would.
    nlohmann::json storedFile() const;

  private:
    wntest::TempDir dir_;
    std::unique_ptr<platform::Preferences> prefs_;
};

// A progress panel that records its steps ("title | max") and texts.
class RecordingStatusPanel : public VEDeduverStatusPanel {
  public:
    void beginAction(const std::string& title, double max, const std::string& status) override {
        steps.push_back(title + " | " + std::to_string(static_cast<long long>(max)));
        statusText = status;
    }
    void setProgress(double value) override { progress = value; }
    void setMaxProgress(double value) override { maxProgress = value; }
    void setStatusText(const std::string& text) override {
        statusText = text;
        texts.push_back(text);
    }
    void setButton(const std::string& title, std::function<void()> action,
                   bool isDefault) override {
        buttonTitle = title;
        buttonAction = std::move(action);
        buttonIsDefault = isDefault;
        buttonEnabled = true;
    }
    void setButtonEnabled(bool enabled) override { buttonEnabled = enabled; }
    bool isVisible() const override { return visible; }
    void show() override {
        visible = true;
        ++shownAgain;
    }
    void bringToFront() override {
        visible = true;
        ++broughtToFront;
    }
    void close() override {
        closed = true;
        visible = false;
    }

    std::vector<std::string> steps;
    std::vector<std::string> texts;
    std::string statusText;
    double progress = 0;
    double maxProgress = 0;
    std::string buttonTitle;
    std::function<void()> buttonAction;
    bool buttonIsDefault = false;
    bool buttonEnabled = false;
    bool closed = false;
    bool visible = true;  // false: the user closed it (Escape)
    int shownAgain = 0;
    int broughtToFront = 0;
};

// A window that answers from a script and records what it was asked.
class ScriptedUserInterface : public VEDeduverUserInterface {
  public:
    class Alert : public VEDeduverUpdateAlert {
      public:
        bool isVisible() const override { return visible; }
        void bringToFront() override { ++broughtToFront; }
        void close() override { visible = false; }
        bool visible = true;
        int broughtToFront = 0;
        KRReleaseRef release;
        UpdateAlertChoice choice;
    };

    bool canAskUser() const override { return true; }
    int runAlert(const VEDeduverAlert& alert) override {
        alerts.push_back(alert.title + " / " + alert.message);
        return answer;
    }
    // With deferAnswers the question stays open: its answer waits in
    // pendingAnswers until the test gives it.
    void askAlert(const VEDeduverAlert& alert, std::function<void(int)> answered) override {
        if (!deferAnswers) return VEDeduverUserInterface::askAlert(alert, std::move(answered));
        alerts.push_back(alert.title + " / " + alert.message);
        pendingAnswers.push_back(std::move(answered));
    }
    void beep() override { ++beeps; }
    std::shared_ptr<VEDeduverUpdateAlert> showUpdateAlert(const KRReleaseRef& release,
                                                          UpdateAlertChoice choice) override {
        auto alert = std::make_shared<Alert>();
        alert->release = release;
        alert->choice = std::move(choice);
        shown.push_back(alert);
        return alert;
    }

    std::shared_ptr<VEDeduverStatusPanel> showStatusPanel() override {
        panels.push_back(std::make_shared<RecordingStatusPanel>());
        return panels.back();
    }
    void requestUserAttention() override { ++attentionRequests; }
    void terminateApplication() override { ++terminations; }

    int answer = 0;
    bool deferAnswers = false;
    std::vector<std::function<void(int)>> pendingAnswers;
    std::vector<std::shared_ptr<RecordingStatusPanel>> panels;
    int attentionRequests = 0;
    int terminations = 0;
    std::vector<std::string> alerts;
    int beeps = 0;
    std::vector<std::shared_ptr<Alert>> shown;
};

}  // namespace updatertest
