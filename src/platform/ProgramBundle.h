// The shape of this program as `cmake --install` lays it out under a
// prefix P: the program P/bin/wavenest and its files in P/share/wavenest,
// the resources (with Info.plist) in P/share/wavenest/resources. The
// privileged replacement and the updater take only a P holding this
// program alone. Any thread; nothing is kept.
#pragma once

#include <optional>
#include <string>

namespace platform {

inline constexpr const char* kBundleProgram = "bin/wavenest";
inline constexpr const char* kBundleResources = "share/wavenest/resources";

// The prefix P of the program at `executablePath` when it runs from that
// layout (P/bin/wavenest beside P/share/wavenest/resources/Info.plist);
// none otherwise (a build tree, for example).
std::optional<std::string> bundlePrefixOf(const std::string& executablePath);

// Why the open folder `folder` is not a bundle of this program alone, or
// "" when it is: it holds bin and share and nothing else, bin the program
// alone (a file), share the folder wavenest alone, which holds resources
// with Info.plist (a file); none of them a link. Looked at through the
// descriptor, no link followed, so the answer is about that very folder.
std::string programBundleProblem(int folder);

}  // namespace platform
