// Peak memory and time of reading hostile binary property lists, each in a
// child process of its own under an address-space limit (1.5 GB unless
// given, in MB) and a wall-clock limit of 120 s.
//
// 1. Lists that share one long string (or data, or key) at every
//    reference, read by plistToJson under the limits the AirPlay player
//    reads a reply or an event with. Per list: its size, what the read gave (read, refused, or
//    the signal that ended the child) and the child's peak resident memory,
//    with its ratio to the reference of the same run: a plain 1 MB reply of
//    14,000 distinct strings, read whole.
// 2. Arrays of N small elements (N up to a million, the count a 1 MiB
//    reply can hold), read with limits that admit them: the time of the
//    read, and its time per element relative to the smallest array (1.0
//    when the read takes time in proportion to the array).
// 3. Small files read by readPlistFile under the caps the program gives
//    them (16 MiB for default preferences, 256 MiB for a music-library
//    file): lists of 64 kB or less that ask for far more than their size.
//
// usage: plist_expansion_bench [LIMIT-MB]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "QXMediaKit/AirPlay/APPlayer.h"
#include "platform/Plist.h"
#include "support/BinaryPlistBuilder.h"

namespace {

using wntest::BinaryPlistBuilder;

constexpr unsigned kWallClockSeconds = 120;

struct List {
    const char* name;
    std::string bytes;
};

std::string distinctStrings(int count, int length) {
    BinaryPlistBuilder b(2);
    std::vector<uint64_t> refs;
    for (int i = 0; i < count; ++i) {
        std::string text = std::to_string(i);
        text.resize(length, 'x');
        refs.push_back(b.addString(text));
    }
    b.top = b.addArray(refs);
    return b.bytes();
}

struct Outcome {
    std::string what;
    double peakMiB = 0;
    double seconds = 0;
};

// Runs `read` in a child under the limits; the child's exit status says
// whether the list was read (0) or refused (1).
Outcome readInChild(const std::function<bool()>& read, uint64_t limitBytes) {
    std::fflush(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        rlimit limit{limitBytes, limitBytes};
        setrlimit(RLIMIT_AS, &limit);
        alarm(kWallClockSeconds);
        _exit(read() ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Outcome outcome;
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.peakMiB = double(usage.ru_maxrss) / 1024.0;
    if (WIFEXITED(status)) {
        outcome.what = WEXITSTATUS(status) == 0 ? "read" : "refused";
    } else if (WIFSIGNALED(status)) {
        outcome.what = std::string("ended by ") + sigabbrev_np(WTERMSIG(status));
    }
    return outcome;
}

Outcome readBytesInChild(const std::string& bytes, const platform::BinaryPlistLimits& limits,
                         uint64_t limitBytes) {
    return readInChild([&] { return platform::plistToJson(bytes, limits).has_value(); },
                       limitBytes);
}

// Limits as the AirPlay player reads a device's reply or event.
platform::BinaryPlistLimits deviceLimits() { return APPlayer::devicePlistLimits(); }

}  // namespace

int main(int argc, char** argv) {
    uint64_t limitMB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1536;
    if (limitMB == 0) {
        std::fprintf(stderr, "usage: %s [LIMIT-MB]\n", argv[0]);
        return 2;
    }
    const uint64_t limit = limitMB << 20;
    using Shared = BinaryPlistBuilder::Shared;
    const List reference{"reference: 14,000 distinct strings", distinctStrings(14000, 56)};
    const List lists[] = {
        {"one 50 kB string 20,000 times", BinaryPlistBuilder::sharedObject(20000, 50000)},
        {"one 600 kB string 400,000 times", BinaryPlistBuilder::sharedObject(400000, 600000)},
        {"one 50 kB data 20,000 times",
         BinaryPlistBuilder::sharedObject(20000, 50000, Shared::data)},
        {"one 50 kB key 20,000 times", BinaryPlistBuilder::sharedKey(20000, 50000)},
        {"one 1-byte string 1,000,000 times", BinaryPlistBuilder::sharedObject(1000000, 1)},
    };
    std::printf("address-space limit %llu MB, %u s a read\n",
                static_cast<unsigned long long>(limitMB), kWallClockSeconds);
    std::printf("\n1. as a device's reply\n");
    std::printf("%-36s %9s  %-18s %10s %8s\n", "list", "size kB", "outcome", "peak MiB", "ratio");
    Outcome ref = readBytesInChild(reference.bytes, deviceLimits(), limit);
    std::printf("%-36s %9.1f  %-18s %10.1f %8.2f\n", reference.name,
                double(reference.bytes.size()) / 1000.0, ref.what.c_str(), ref.peakMiB, 1.0);
    for (const auto& list : lists) {
        Outcome o = readBytesInChild(list.bytes, deviceLimits(), limit);
        std::printf("%-36s %9.1f  %-18s %10.1f %8.2f\n", list.name,
                    double(list.bytes.size()) / 1000.0, o.what.c_str(), o.peakMiB,
                    o.peakMiB / ref.peakMiB);
    }

    std::printf("\n2. arrays of small elements, read whole (limits of a 64 MiB file)\n");
    std::printf("%-12s %9s  %-18s %10s %10s %14s\n", "elements", "size kB", "outcome", "peak MiB",
                "seconds", "per element");
    double firstPerElement = 0;
    for (uint64_t n : {25000, 50000, 100000, 200000, 1000000}) {
        std::string bytes = BinaryPlistBuilder::smallElements(n);
        Outcome o =
            readBytesInChild(bytes, platform::BinaryPlistLimits::forInputCap(64u << 20), limit);
        double perElement = o.seconds / double(n);
        if (firstPerElement == 0) firstPerElement = perElement;
        std::printf("%-12llu %9.1f  %-18s %10.1f %10.2f %14.2f\n",
                    static_cast<unsigned long long>(n), double(bytes.size()) / 1000.0,
                    o.what.c_str(), o.peakMiB, o.seconds, perElement / firstPerElement);
    }
    std::printf("\n%-36s %9s  %-18s %10s %10s\n", "a million elements as a device's reply",
                "size kB", "outcome", "peak MiB", "seconds");
    {
        std::string bytes = BinaryPlistBuilder::smallElements(1000000);
        Outcome o = readBytesInChild(bytes, deviceLimits(), limit);
        std::printf("%-36s %9.1f  %-18s %10.1f %10.2f\n", "", double(bytes.size()) / 1000.0,
                    o.what.c_str(), o.peakMiB, o.seconds);
    }

    std::printf("\n3. small files under the caps of the files read\n");
    std::printf("%-44s %9s  %-18s %10s %10s\n", "file", "size kB", "outcome", "peak MiB",
                "seconds");
    struct File {
        const char* name;
        std::string bytes;
        size_t cap;
    };
    const File files[] = {
        {"defaults: a 4 kB string 60,000 times",
         BinaryPlistBuilder::dictionaryWithSharedString(60000, 4000), 16u << 20},
        {"defaults: a 2-byte string 60,000 times",
         BinaryPlistBuilder::dictionaryWithSharedString(60000, 2), 16u << 20},
        {"library: a 32 kB string 100,000 times",
         BinaryPlistBuilder::dictionaryWithSharedString(100000, 32000), 256u << 20},
        {"library: a 1 kB string 60,000 times",
         BinaryPlistBuilder::dictionaryWithSharedString(60000, 1000), 256u << 20},
    };
    char folder[] = "/tmp/plist_expansion_bench.XXXXXX";
    if (!mkdtemp(folder)) return 1;
    for (const auto& f : files) {
        std::string path = std::string(folder) + "/list.plist";
        std::ofstream(path, std::ios::binary) << f.bytes;
        Outcome o =
            readInChild([&] { return platform::readPlistFile(path, f.cap).has_value(); }, limit);
        std::printf("%-44s %9.1f  %-18s %10.1f %10.2f\n", f.name, double(f.bytes.size()) / 1000.0,
                    o.what.c_str(), o.peakMiB, o.seconds);
        std::remove(path.c_str());
    }
    rmdir(folder);
    return 0;
}
