// Runs tests/tools/airplay_device_sim.py on 127.0.0.1 for a test and reads
// what it recorded. The simulator is written from the wire formats alone;
// the client under test never shares code with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/NetService.h"
#include "support/TestSupport.h"

namespace wntest {

class DeviceSimulator {
  public:
    // Starts the simulator with these switches; throws when it does not
    // come up.
    explicit DeviceSimulator(std::vector<std::string> switches = {});
    ~DeviceSimulator();
    DeviceSimulator(const DeviceSimulator&) = delete;
    DeviceSimulator& operator=(const DeviceSimulator&) = delete;

    uint16_t port() const { return port_; }
    // A resolved service for the simulator's address.
    platform::NetServiceRef service(const std::string& name = "Sim Device") const;

    // Sends one command line and waits for its acknowledgement.
    void command(const std::string& line);

    // Every record so far, oldest first; `kind` filters.
    std::vector<nlohmann::json> records(const std::string& kind = "") const;
    // Requests received on any connection, optionally only to `path`.
    std::vector<nlohmann::json> requests(const std::string& path = "") const;

    // Runs the main loop until a record of `kind` satisfies `match` (or
    // the time-out passes); the record, or null.
    nlohmann::json waitForRecord(
        const std::string& kind,
        const std::function<bool(const nlohmann::json&)>& match =
            [](const nlohmann::json&) { return true; },
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  private:
    TempDir dir_;
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    uint16_t port_ = 0;
    std::string pendingOutput_;
    std::string readLine(std::chrono::milliseconds timeout);
};

// The bytes of a record's "raw_hex" field.
std::string rawBytes(const nlohmann::json& record);

// A mono 16-bit WAV file holding a sine tone.
std::string sineWav(double frequency, double seconds, int rate = 44100);

// Lower-case hex SHA-256 of the bytes.
std::string sha256Hex(const std::string& bytes);

}  // namespace wntest
