// A line-oriented driver of the running window for the multi-host tests,
// enabled only when the environment sets WAVENEST_WINDOW_CONTROL=stdin: it
// reads commands from standard input and answers with one line
// "window-control: {JSON}" on standard output. Each command does what the
// user's input does, through the same widgets and actions:
//   state                     the speaker menu, the transport's texts and
//                             play image, the visible page, the status line,
//                             the text of an alert shown
//   select-speaker TITLE      chooses that entry of the speaker pop-up
//   select ARTIST ALBUM       selects the album in the view shown
//   click OBJECTNAME          clicks the window's button of that name
//   answer-alert TEXT         presses the button with that text of the
//                             alert shown ("alert" of state: its text)
// Arguments are separated by tabs. Nothing here runs without the variable.
//
// GUI thread only. The window and the views must outlive this object.
#pragma once

#include <QObject>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class QSocketNotifier;
class WNCollectionViews;
class WNWindow;

class WNWindowControl : public QObject {
    Q_OBJECT
  public:
    // Reads commands from file descriptor `fd`.
    WNWindowControl(int fd, WNWindow& window, WNCollectionViews& views, QObject* parent = nullptr);
    ~WNWindowControl() override;

    // Whether the environment asks for the driver.
    static bool isEnabled();

    // Runs one command line; the answer as it is printed.
    nlohmann::json runCommand(const std::string& line);
    // What "state" answers.
    nlohmann::json windowState() const;

  private:
    void readAvailable();

    int fd_;
    WNWindow& window_;
    WNCollectionViews& views_;
    QSocketNotifier* notifier_ = nullptr;
    std::string pending_;
};
