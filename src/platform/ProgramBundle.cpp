/*
 * Recognises the installed layout in two ways: from the path of an executable, with a light look
 * at names, and from an open folder, with a strict check of its contents. The strict check goes
 * down one level at a time, opening each folder from the descriptor of the one above, and returns
 * at the first thing that does not fit.
 */
#include "platform/ProgramBundle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/FileDescriptor.h"

namespace platform {
namespace {

// The folder `name` in the open folder `dir`, a link refused.
FileDescriptor folderIn(int dir, const char* name) {
    return FileDescriptor(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool holdsOnly(int dir, const char* name) {
    std::vector<std::string> names;
    return FileDescriptor::listFolder(dir, names) && names == std::vector<std::string>{name};
}

bool isFileIn(int dir, const char* name) {
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// "/opt/w/bin/wavenest" gives "/opt/w" when Info.plist is in its place there;
// "/src/build/wavenest" gives nothing, because its folder is not named bin.
std::optional<std::string> bundlePrefixOf(const std::string& executablePath) {
    namespace fs = std::filesystem;
    fs::path exe(executablePath);
    if (exe.empty() || exe.parent_path().filename() != "bin") return std::nullopt;
    fs::path prefix = exe.parent_path().parent_path();
    std::error_code ec;
    if (!fs::is_regular_file(prefix / kBundleResources / "Info.plist", ec)) return std::nullopt;
    return prefix.string();
}

std::string programBundleProblem(int folder) {
    std::vector<std::string> top;
    if (!FileDescriptor::listFolder(folder, top)) return "it cannot be listed";
    // Folder listings come in no fixed order, and the comparison below needs one.
    std::sort(top.begin(), top.end());
    if (top != std::vector<std::string>{"bin", "share"})
        return "it holds more or less than bin and share";
    FileDescriptor bin = folderIn(folder, "bin");
    if (!bin.valid() || !holdsOnly(bin.get(), "wavenest") || !isFileIn(bin.get(), "wavenest"))
        return "bin is not a folder holding the program alone";
    FileDescriptor share = folderIn(folder, "share");
    if (!share.valid() || !holdsOnly(share.get(), "wavenest"))
        return "share is not a folder holding wavenest alone";
    FileDescriptor own = folderIn(share.get(), "wavenest");
    // An invalid own leaves resources invalid, so the test below covers both folders. Other
    // entries beside resources are allowed here, unlike in the folders above.
    FileDescriptor resources = own.valid() ? folderIn(own.get(), "resources") : FileDescriptor();
    if (!resources.valid() || !isFileIn(resources.get(), "Info.plist"))
        return "share/wavenest/resources/Info.plist is not a file in folders";
    return "";
}

}  // namespace platform
