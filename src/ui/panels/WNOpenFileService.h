// Files handed to a running instance: the freedesktop application
// interface (org.freedesktop.Application, method Open with a list of URIs)
// under the name "org.wavenest.Wavenest" on the session bus. Only local
// file URIs are taken; the paths of one call go to the handler together
// (once per call, not called when none is left). The session bus lets only
// the same user call. GUI thread only.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <string>
#include <vector>

class WNOpenFileService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
  public:
    static constexpr const char* kServiceName = "org.wavenest.Wavenest";
    static constexpr const char* kObjectPath = "/org/wavenest/Wavenest";

    using Handler = std::function<void(const std::vector<std::string>& paths)>;
    using Activation = std::function<void()>;

    WNOpenFileService(Handler handler, Activation activation, QObject* parent = nullptr);

    // Takes the name on `connection` and serves it; false when another
    // process holds the name (or there is no bus).
    bool registerOn(QDBusConnection connection);

    // Asks the instance holding the name to open `paths` (waits at most
    // 5 s for the answer); false when nobody answered.
    static bool forwardFiles(QDBusConnection connection, const std::vector<std::string>& paths);

  public slots:
    void Open(const QStringList& uris, const QVariantMap& platformData);
    void Activate(const QVariantMap& platformData);
    void ActivateAction(const QString& name, const QVariantList& parameter,
                        const QVariantMap& platformData);

  private:
    Handler handler_;
    Activation activation_;
};
