#include "app/WNUserInterfacePort.h"

#include "platform/SystemLog.h"

void WNLogAlert(const std::string& title, const std::string& message) {
    platform::systemLogf("alert: %s: %s", title.c_str(), message.c_str());
}

void WNUserInterfacePort::showAlert(const std::string& title, const std::string& message,
                                    const std::string& button) {
    (void)button;
    WNLogAlert(title, message);
}
