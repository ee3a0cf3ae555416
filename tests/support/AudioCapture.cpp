/*
 * Supplies the sink description that records the player's output, and reduces such a recording to
 * numbers. An external Python script does the signal analysis and prints one JSON object per
 * window; these are parsed into ToneWindow values, which medianOf condenses into one. Script
 * trouble that is noticed here becomes a failure of the running test, not an exception.
 */
#include "support/AudioCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#ifndef WN_TONE_ANALYSIS_SCRIPT
#define WN_TONE_ANALYSIS_SCRIPT ""
#endif

namespace wntest {

std::string captureSinkDescription(const std::string& path) {
    // Interleaved, or the samples of both channels come in blocks; synced
    // to the clock, or a song "plays" in milliseconds.
    return "audioconvert ! audioresample ! "
           "audio/x-raw,format=S16LE,layout=interleaved,rate=44100,channels=2 ! "
           "filesink sync=true append=true buffer-mode=2 location=\"" +
           path + "\"";
}

std::vector<ToneWindow> analyseCapture(const std::string& path, uint64_t fromByte,
                                       double windowSeconds) {
    // The path comes from a test's temporary folder.
    std::string cmd = "python3 '" + std::string(WN_TONE_ANALYSIS_SCRIPT) + "' '" + path +
                      "' --from-byte " + std::to_string(fromByte) + " --window " +
                      std::to_string(windowSeconds);
    // With pclose as the deleter, each return after a successful popen closes the pipe and waits
    // for the script to finish.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::vector<ToneWindow> out;
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << cmd;
        return out;
    }
    char line[512];
    while (fgets(line, sizeof line, pipe.get())) {
        // With exceptions switched off, malformed text yields a discarded value, which is not an
        // object, so it is reported below and skipped.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) {
            ADD_FAILURE() << "analysis printed: " << line;
            continue;
        }
        out.push_back({j.value("start", 0.0), j.value("freq", 0.0), j.value("rms", 0.0)});
    }
    return out;
}

ToneWindow medianOf(const std::vector<ToneWindow>& windows) {
    if (windows.empty()) return {};
    std::vector<double> f, r;
    for (const auto& w : windows) {
        f.push_back(w.freq);
        r.push_back(w.rms);
    }
    // Only the middle element has to be in place, so a full sort is unnecessary. An even count
    // takes the upper middle: of 1, 2, 3, 4 it picks index 2, the 3. Frequency and RMS are ranked
    // separately and may come from different windows.
    std::nth_element(f.begin(), f.begin() + f.size() / 2, f.end());
    std::nth_element(r.begin(), r.begin() + r.size() / 2, r.end());
    return {0, f[f.size() / 2], r[r.size() / 2]};
}

}  // namespace wntest
