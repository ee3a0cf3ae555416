// Driver for the multi-host tests: publishes or browses with the project's
// discovery layer and prints one line per event on standard output.
//
//   wn_mdns_tool publish TYPE NAME PORT [KEY=VALUE...]
//       prints "registered" or "failed <error>"; runs until SIGTERM/SIGINT,
//       then withdraws. Exits 2 after a failure.
//   wn_mdns_tool browse TYPE [SECONDS]
//       resolves what it finds and prints, tab-separated:
//         found NAME / removed NAME / resolved NAME PORT HOST /
//         address NAME IP IFINDEX / txt NAME KEY VALUE / unresolved NAME ERROR
//       runs for SECONDS (default 30) or until SIGTERM/SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Queue.h"
#include "platform/RunLoop.h"
#include "platform/ServiceDiscovery.h"
#include "platform/Signals.h"

namespace {

void out(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string ipText(const std::string& sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa.size() >= sizeof(sockaddr_in6)) {
        sockaddr_in6 s6;
        std::memcpy(&s6, sa.data(), sizeof s6);
        if (s6.sin6_family == AF_INET6) {
            inet_ntop(AF_INET6, &s6.sin6_addr, buf, sizeof buf);
            return buf;
        }
    }
    if (sa.size() >= sizeof(sockaddr_in)) {
        sockaddr_in s4;
        std::memcpy(&s4, sa.data(), sizeof s4);
        if (s4.sin_family == AF_INET) {
            inet_ntop(AF_INET, &s4.sin_addr, buf, sizeof buf);
            return buf;
        }
    }
    return "?";
}

int usage() {
    std::fputs(
        "usage: wn_mdns_tool publish TYPE NAME PORT [KEY=VALUE...]\n"
        "       wn_mdns_tool browse TYPE [SECONDS]\n",
        stderr);
    return 64;
}

int publish(int argc, char** argv) {
    if (argc < 5) return usage();
    platform::TXTRecord txt;
    for (int i = 5; i < argc; ++i) {
        std::string entry = argv[i];
        auto eq = entry.find('=');
        txt[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    int status = 0;
    auto publication = platform::ServiceDiscovery::shared().publish(
        argv[2], argv[3], static_cast<uint16_t>(std::atoi(argv[4])), txt,
        {[] { out("registered"); },
         [&status](const platform::NetServiceError& e) {
             out("failed\t" + e.description());
             status = 2;
             platform::stopMainLoop();
         }});
    platform::runMainLoop();
    publication.reset();
    return status;
}

int browse(int argc, char** argv) {
    if (argc < 3) return usage();
    int seconds = argc > 3 ? std::atoi(argv[3]) : 30;
    auto& discovery = platform::ServiceDiscovery::shared();
    platform::ServiceResolveCallbacks resolveCallbacks{
        [](const platform::NetServiceRef& s) {
            out("resolved\t" + s->name() + "\t" + std::to_string(s->port()) + "\t" + s->hostName());
            for (const auto& a : s->resolvedAddresses()) {
                out("address\t" + s->name() + "\t" + ipText(a.sockaddr) + "\t" +
                    std::to_string(a.interfaceIndex));
            }
            for (const auto& [k, v] : s->txtRecord())
                out("txt\t" + s->name() + "\t" + k + "\t" + v);
        },
        [](const platform::NetServiceRef& s, const platform::NetServiceError& e) {
            out("unresolved\t" + s->name() + "\t" + e.description());
        }};
    auto browser =
        discovery.browse(argv[2], "local.",
                         {[&](const platform::NetServiceRef& s) {
                              out("found\t" + s->name() + "\t" + s->type() + "\t" + s->domain());
                              discovery.resolve(s, 5.0, resolveCallbacks);
                          },
                          [](const platform::NetServiceRef& s) { out("removed\t" + s->name()); }});
    platform::mainQueue().asyncAfter(std::chrono::seconds(seconds),
                                     [] { platform::stopMainLoop(); });
    platform::runMainLoop();
    browser.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform::handleTerminationSignals([](int) { platform::stopMainLoop(); });
    if (argc < 2) return usage();
    std::string command = argv[1];
    if (command == "publish") return publish(argc, argv);
    if (command == "browse") return browse(argc, argv);
    return usage();
}
