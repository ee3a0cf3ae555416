// Desktop notifications through org.freedesktop.Notifications on a D-Bus
// connection (the session bus by default). The service counts as running
// when its name has an owner or can be started on demand (activatable).
// The body is escaped (&, <, >) when the server reads markup in it
// ("body-markup") and sent as it is otherwise; the summary is never markup.
// Each text is cut to 256 characters. Notifications are sent without
// waiting for the answer, so a stuck bus cannot freeze the window; only
// isServiceRunning() waits, at most 2 s. GUI thread only.
#pragma once

#include <QDBusConnection>
#include <QObject>

#include "ui/panels/WNDesktopNotifier.h"

class WNFreedesktopNotifier : public QObject, public WNDesktopNotifier {
    Q_OBJECT
  public:
    static constexpr const char* kServiceName = "org.freedesktop.Notifications";
    static constexpr int kMaximumTextLength = 256;

    explicit WNFreedesktopNotifier(QDBusConnection connection = QDBusConnection::sessionBus(),
                                   QObject* parent = nullptr);

    // Also asks the server for its capabilities (answered later).
    bool isServiceRunning() override;
    void post(const QString& title, const QString& description, const QString& kind,
              const QString& category) override;

    // The server's capabilities have arrived (until then bodies are escaped:
    // shown with entities on a plain server, never rendered as markup).
    bool capabilitiesKnown() const { return capabilitiesKnown_; }
    bool serverReadsBodyMarkup() const { return bodyMarkup_; }

    // `text` cut to kMaximumTextLength characters ("…" at the end when cut).
    static QString capped(const QString& text);

  private:
    void askCapabilities();

    QDBusConnection connection_;
    bool capabilitiesKnown_ = false;
    bool bodyMarkup_ = true;
};
