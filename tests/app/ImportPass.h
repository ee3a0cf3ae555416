// One import pass of the application delegate over the given files, as the
// music index reports them (path, device and inode).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/WNAppDelegate.h"
#include "platform/MusicIndex.h"

namespace wntest {

inline void importPass(WNAppDelegate& delegate, const std::vector<std::string>& paths) {
    auto& adapter = delegate.spotlightAdapter();
    delegate.spotlightAdapterWillStartProcessingFoundFiles(adapter);
    for (const auto& path : paths) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        delegate.spotlightAdapterDidFindSong(
            adapter, {{platform::kMDItemPath, path},
                      {platform::kMDItemFileDevice, static_cast<uint64_t>(st.st_dev)},
                      {platform::kMDItemFileInode, static_cast<uint64_t>(st.st_ino)}});
    }
    delegate.spotlightAdapterDidEndProcessingFoundFiles(adapter);
}

}  // namespace wntest
