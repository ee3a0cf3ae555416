#include "VEDeduver/VEDeduverExtension.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// A sysfs tree of block devices: /sys/devices/... folders and the
// /sys/dev/block/<major>:<minor> links to them.
class FakeSysfs {
  public:
    // A device folder below devices/ with the given files, linked as M:m.
    void device(const std::string& folder, const std::string& number,
                const std::vector<std::pair<std::string, std::string>>& files) {
        std::string path = dir_.file("devices/" + folder);
        fs::create_directories(path);
        for (const auto& [name, text] : files) {
            fs::create_directories(fs::path(path + "/" + name).parent_path());
            wntest::writeFile(path + "/" + name, text);
        }
        fs::create_directories(dir_.file("dev/block"));
        fs::create_directory_symlink("../../devices/" + folder, dir_.file("dev/block/" + number));
    }
    std::string root() const { return dir_.path(); }

  private:
    wntest::TempDir dir_;
};

TEST(VEDeduverExtension, ImagesAndRemovableMediaAreToldFromDisks) {
    FakeSysfs sys;
    sys.device("virtual/block/loop0", "7:0",
               {{"loop/backing_file", "/home/u/Wavenest.img\n"}, {"removable", "0\n"}});
    sys.device("virtual/block/loop0/loop0p1", "259:0", {{"partition", "1\n"}});
    sys.device("pci0/usb1/block/sdb", "8:16", {{"removable", "1\n"}});
    sys.device("pci0/usb1/block/sdb/sdb1", "8:17", {{"partition", "1\n"}});
    sys.device("pci0/ata1/block/sr0", "11:0", {{"removable", "1\n"}});
    sys.device("pci0/virtio/block/vda", "254:0", {{"removable", "0\n"}});
    sys.device("pci0/virtio/block/vda/vda1", "254:1", {{"partition", "1\n"}});
    struct Case {
        unsigned major, minor;
        bool image;
        const char* what;
    };
    const Case cases[] = {
        {7, 0, true, "a loop device"},
        {259, 0, true, "a partition of a loop device"},
        {8, 16, true, "a removable disk"},
        {8, 17, true, "a partition of a removable disk"},
        {11, 0, true, "an optical disc"},
        {254, 0, false, "a fixed disk"},
        {254, 1, false, "a partition of a fixed disk"},
        {0, 42, false, "no block device (tmpfs, overlay, FUSE)"},
    };
    for (const auto& c : cases) {
        wntest::LogCapture log;
        EXPECT_EQ(VEDeduverExtension::isImageOrRemovableDevice(c.major, c.minor, sys.root(), "/v"),
                  c.image)
            << c.what;
        EXPECT_EQ(log.contains("ERROR - could not get IOService -- for volume: /v"), c.major == 0)
            << c.what;
    }
}

TEST(VEDeduverExtension, AWritableOrMissingPathIsNoImage) {
    wntest::TempDir dir;
    EXPECT_FALSE(VEDeduverExtension::isReadOnlyDiskImageAtPath(dir.path()));
    wntest::LogCapture log;
    EXPECT_FALSE(VEDeduverExtension::isReadOnlyDiskImageAtPath(dir.file("gone")));
    EXPECT_TRUE(log.contains("ERROR - statfs returned error: 2 -- for path: " + dir.file("gone")));
}

// A real image: a file system in a file, mounted read-only through a loop
// device in a mount namespace of a child of its own (root only).
TEST(VEDeduverExtension, AProgramOnAMountedImageIsSeen) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting an image needs root";
    if (!fs::exists("/dev/loop-control") || std::system("command -v mkfs.ext4 >/dev/null") != 0)
        GTEST_SKIP() << "no loop devices or no mkfs.ext4 here";
    wntest::TempDir dir;
    // The same kind of image twice: one mounted read-only, one writable.
    const std::string images[] = {dir.file("ro.img"), dir.file("rw.img")};
    const std::string mounts[] = {dir.file("ro"), dir.file("rw")};
    for (int i = 0; i < 2; ++i) {
        fs::create_directories(mounts[i]);
        std::string make = "truncate -s 4M '" + images[i] + "' && mkfs.ext4 -q '" + images[i] + "'";
        ASSERT_EQ(std::system(make.c_str()), 0);
    }
    // A child has one thread, so it may enter a mount namespace of its own;
    // the mounts end with it.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(10);
        std::string ro = "mount -o loop,ro '" + images[0] + "' '" + mounts[0] + "'";
        std::string rw = "mount -o loop '" + images[1] + "' '" + mounts[1] + "'";
        if (std::system(ro.c_str()) != 0 || std::system(rw.c_str()) != 0) ::_exit(11);
        bool readOnly = VEDeduverExtension::isReadOnlyDiskImageAtPath(mounts[0] + "/lost+found");
        bool writable = VEDeduverExtension::isReadOnlyDiskImageAtPath(mounts[1]);
        ::umount2(mounts[0].c_str(), MNT_DETACH);
        ::umount2(mounts[1].c_str(), MNT_DETACH);
        ::_exit(readOnly && !writable ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) >= 10) GTEST_SKIP() << "cannot mount here: " << WEXITSTATUS(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "read-only image seen, writable one not";
}

}  // namespace
