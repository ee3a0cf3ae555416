// Audio captured by the tests' sink: the player's output written as raw
// PCM (S16LE, interleaved, 44100 Hz, stereo) into a file in real time, and
// its analysis by tests/tools/tone_analysis.py.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wntest {

constexpr uint64_t kCaptureBytesPerSecond = 44100 * 2 * 2;

// A sink description for WAVENEST_AUDIO_SINK that appends to `path`.
std::string captureSinkDescription(const std::string& path);

struct ToneWindow {
    double start = 0;  // seconds from `fromByte`
    double freq = 0;   // Hz; 0 for silence
    double rms = 0;
};

// The capture's windows from byte `fromByte` on; empty when the analysis
// could not run (the failure is reported to the running test).
std::vector<ToneWindow> analyseCapture(const std::string& path, uint64_t fromByte = 0,
                                       double windowSeconds = 0.25);

// The median frequency and RMS of the windows (0 when there are none).
ToneWindow medianOf(const std::vector<ToneWindow>& windows);

}  // namespace wntest
