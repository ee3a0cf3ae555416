// Peak memory of reading a device's binary property lists that share one
// long string (or data, or key) at every reference: each list is read by
// plistToJson, as the AirPlay player reads a reply or an event, in a child
// process of its own under an address-space limit (1.5 GB unless given, in
// MB). Prints per list: its size, what the read gave (read, refused, or the
// signal that ended the child) and the child's peak resident memory, with
// its ratio to the reference of the same run: a plain 1 MB reply of 14,000
// distinct strings, read whole.
//
// usage: plist_expansion_bench [LIMIT-MB]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Plist.h"
#include "support/BinaryPlistBuilder.h"

namespace {

using wntest::BinaryPlistBuilder;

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
};

// Reads the list in a child under the limit; the child's exit status says
// whether it was read (0) or refused (1).
Outcome readInChild(const std::string& bytes, uint64_t limitBytes) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        rlimit limit{limitBytes, limitBytes};
        setrlimit(RLIMIT_AS, &limit);
        auto value = platform::plistToJson(bytes);
        _exit(value ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Outcome outcome;
    outcome.peakMiB = double(usage.ru_maxrss) / 1024.0;
    if (WIFEXITED(status)) {
        outcome.what = WEXITSTATUS(status) == 0 ? "read" : "refused";
    } else if (WIFSIGNALED(status)) {
        outcome.what = std::string("ended by ") + sigabbrev_np(WTERMSIG(status));
    }
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t limitMB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1536;
    if (limitMB == 0) {
        std::fprintf(stderr, "usage: %s [LIMIT-MB]\n", argv[0]);
        return 2;
    }
    using Shared = BinaryPlistBuilder::Shared;
    const List reference{"reference: 14,000 distinct strings", distinctStrings(14000, 56)};
    const List lists[] = {
        {"one 50 kB string 20,000 times", BinaryPlistBuilder::sharedObject(20000, 50000)},
        {"one 600 kB string 400,000 times", BinaryPlistBuilder::sharedObject(400000, 600000)},
        {"one 50 kB data 20,000 times",
         BinaryPlistBuilder::sharedObject(20000, 50000, Shared::data)},
        {"one 50 kB key 20,000 times", BinaryPlistBuilder::sharedKey(20000, 50000)},
    };
    std::printf("address-space limit %llu MB\n", static_cast<unsigned long long>(limitMB));
    std::printf("%-36s %9s  %-18s %10s %8s\n", "list", "size kB", "outcome", "peak MiB", "ratio");
    Outcome ref = readInChild(reference.bytes, limitMB << 20);
    std::printf("%-36s %9.1f  %-18s %10.1f %8.2f\n", reference.name,
                double(reference.bytes.size()) / 1000.0, ref.what.c_str(), ref.peakMiB, 1.0);
    for (const auto& list : lists) {
        Outcome o = readInChild(list.bytes, limitMB << 20);
        std::printf("%-36s %9.1f  %-18s %10.1f %8.2f\n", list.name,
                    double(list.bytes.size()) / 1000.0, o.what.c_str(), o.peakMiB,
                    o.peakMiB / ref.peakMiB);
    }
    return 0;
}
