/*
 * Checks the alert for a file that cannot be opened and the way files reach an instance that is
 * already running. For the latter, one service holds the name on a private bus, and paths come in
 * over other connections, by forwardFiles() or by a raw D-Bus call. The service passes them to its
 * callbacks, which record them. Both ends live in this process, so the event loop has to turn
 * while a call waits for its reply.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusMessage>
#include <QMessageBox>
#include <QPushButton>

#include "PrivateSessionBus.h"
#include "UiHarness.h"
#include "ui/WNQtUserInterface.h"
#include "ui/panels/WNOpenFileService.h"
#include "ui/window/WNWindow.h"

namespace {

TEST(WNOpenFilesTest, TheOpenFileAlertNamesTheFileAsPlainText) {
    WNWindow window;
    WNQtUserInterface ui(window);
    ASSERT_TRUE(UiHarness::showAndActivate(&window));
    ui.showAlert("Open File Failed",
                 "Wavenest could not find the file '<b>Tom & Jerry</b>.mp3' in its database.",
                 "OK");
    QMessageBox* box = nullptr;
    // showAlert() returns without waiting for an answer, so the box is looked up until it is on
    // screen.
    ASSERT_TRUE(UiHarness::runQtUntil([&] {
        box = window.findChild<QMessageBox*>("alertPanel");
        return box && box->isVisible();
    }));
    EXPECT_EQ(box->text(), "Open File Failed");
    EXPECT_EQ(box->informativeText(),
              "Wavenest could not find the file '<b>Tom & Jerry</b>.mp3' in its database.");
    // Read as rich text, the <b> in the file name would turn into bold type and disappear from the
    // message.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons()[0]->text(), "OK");
    box->buttons()[0]->click();
    // The lookup gives null once the box is deleted, which may take further turns of the event
    // loop.
    EXPECT_TRUE(
        UiHarness::runQtUntil([&] { return !window.findChild<QMessageBox*>("alertPanel"); }));
}

TEST(WNOpenFilesTest, FilesHandedToTheRunningInstanceReachIt) {
    PrivateSessionBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is missing";
    // The paths of each call, together: one request of the application.
    std::vector<std::vector<std::string>> calls;
    int activations = 0;
    WNOpenFileService running(
        [&](const std::vector<std::string>& paths) { calls.push_back(paths); },
        [&] { ++activations; });
    ASSERT_TRUE(running.registerOn(bus.connect("first")));
    WNOpenFileService second([](const std::vector<std::string>&) {}, nullptr);
    EXPECT_FALSE(second.registerOn(bus.connect("second"))) << "one instance holds the name";

    // The names hold characters with a meaning in URLs: the '#' must not cut the path short, and
    // "%20" must arrive as these three characters, not as a space. The checks below do not wait,
    // so the call must have been handled when forwardFiles() returns.
    ASSERT_TRUE(WNOpenFileService::forwardFiles(bus.connect("second"),
                                                {"/music/Tom & Jerry #1.mp3", "/music/a%20b.mp3"}));
    EXPECT_EQ(
        calls,
        (std::vector<std::vector<std::string>>{{"/music/Tom & Jerry #1.mp3", "/music/a%20b.mp3"}}));
    EXPECT_EQ(activations, 1);

    // Only local files are taken.
    QDBusMessage call = QDBusMessage::createMethodCall(WNOpenFileService::kServiceName,
                                                       WNOpenFileService::kObjectPath,
                                                       "org.freedesktop.Application", "Open");
    call << QStringList{"http://example.invalid/x.mp3", "file://otherhost/x.mp3",
                        "file:///music/ok.mp3"}
         << QVariantMap();
    // BlockWithGui keeps the event loop running during the wait. The service answers from this
    // same thread, so a plain blocking call would hold it up until the time-out.
    QDBusMessage reply = bus.connect("third").call(call, QDBus::BlockWithGui, 5000);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls.back(), std::vector<std::string>{"/music/ok.mp3"});
    // A call naming no local file hands nothing on.
    QDBusMessage remote = QDBusMessage::createMethodCall(WNOpenFileService::kServiceName,
                                                         WNOpenFileService::kObjectPath,
                                                         "org.freedesktop.Application", "Open");
    remote << QStringList{"http://example.invalid/y.mp3"} << QVariantMap();
    // Still a normal reply, not an error, though no callback receives a path.
    EXPECT_EQ(bus.connect("fourth").call(remote, QDBus::BlockWithGui, 5000).type(),
              QDBusMessage::ReplyMessage);
    EXPECT_EQ(calls.size(), 2u);

    EXPECT_FALSE(WNOpenFileService::forwardFiles(
        QDBusConnection::connectToBus("unix:path=/nonexistent", "nobus"), {"/x.mp3"}));
}

}  // namespace
