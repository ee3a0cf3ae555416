/*
 * Turns the speaker menu into one text line, logs it when it differs from the line logged before,
 * and sends alerts to the system log.
 */
#include "app/WNUserInterfacePort.h"

#include "OrvelDB/QXKit/QXLogger.h"
#include "platform/SystemLog.h"

std::string WNNoWindowPort::speakerMenuLine(const std::vector<std::string>& titles,
                                            std::optional<size_t> selectedIndex) {
    std::string line = "speakers: ";
    if (titles.size() < 2) return line + "(none)";
    for (size_t i = 1; i < titles.size(); ++i) {
        if (i > 1) line += ", ";
        line += titles[i];
        // An empty optional equals no index, so without a selection nothing is marked;
        // "Speakers:", "A", "B" with index 2 gives "speakers: A, B*".
        if (selectedIndex == i) line += "*";
    }
    return line;
}

void WNNoWindowPort::speakerMenuDidChange(const std::vector<std::string>& titles,
                                          std::optional<size_t> selectedIndex, bool) {
    std::string line = speakerMenuLine(titles, selectedIndex);
    // The kept line starts empty and a built line never is, so the first report is logged.
    if (line == lastSpeakerMenuLine_) return;
    lastSpeakerMenuLine_ = line;
    QXLogWithLevel(1, "%s", line.c_str());
}

void WNLogAlert(const std::string& title, const std::string& message) {
    platform::systemLogf("alert: %s: %s", title.c_str(), message.c_str());
}

void WNUserInterfacePort::showAlert(const std::string& title, const std::string& message,
                                    const std::string& button) {
    (void)button;
    WNLogAlert(title, message);
}
