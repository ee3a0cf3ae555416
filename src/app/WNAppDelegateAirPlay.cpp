// The application delegate's part in the AirPlay devices: the states it
// reports to the collection of every instance,
// the devices it gives up when another instance takes them over, and the notice it sends when it
// takes one over itself.
#include "OrvelDB/QXKit/QXLogger.h"
#include "app/WNAppDelegate.h"
#include "platform/Preferences.h"

std::optional<nlohmann::json> WNAppDelegate::controlServerConnectionReceivedAirStateRequest() {
    return WNAirPlayStateCollector::airStatesOfSpeakers(speakerList_.foundSpeakers());
}

void WNAppDelegate::controlServerConnectionReceivedAirPlayMasterRequestForAirPlayServiceName(
    const std::optional<std::string>& serviceName) {
    QXLogWithLevel(1, "control: AirPlay device %s taken over elsewhere",
                   serviceName.value_or("(none)").c_str());
    if (!serviceName) return;
    WNAirPlayStateCollector::clearAirPlayMasterOfDevice(speakerList_.foundSpeakers(), *serviceName);
}

void WNAppDelegate::audioPlayerBroadcastAirPlayMasterForAirPlayService(
    WNAbstractLocalPlayer&, const platform::NetServiceRef& service) {
    if (!service) return;
    WNAirPlayStateCollector::broadcastAirPlayMaster(
        speakerList_.foundSpeakers(), service->name(), localServiceID_,
        platform::Preferences::standard().stringForKey("libraryName"));
}
