#include "platform/plat_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <net/if.h>
#include <string>

namespace {

const std::string kRoot = VARNIK_SOURCE_DIR "/tests/fixtures/linux8";

TEST(PlatDevices, DiskIoTakesWholeDisksWithoutCdroms) {
    plat::DiskIo disks[8];
    ASSERT_EQ(2, plat::read_disk_io(disks, 8, kRoot.c_str()));
    EXPECT_STREQ("vda", disks[0].name);
    EXPECT_EQ(1500u, disks[0].io_ms);
    EXPECT_EQ(2500u, disks[0].weighted_ms);
    EXPECT_EQ(800u * 512, disks[0].read_bytes);
    EXPECT_STREQ("nvme0n1", disks[1].name);
    EXPECT_EQ(6000000000u, disks[1].io_ms);
    EXPECT_EQ((1ull << 32) + 123, disks[1].weighted_ms);
    EXPECT_EQ(1, plat::read_disk_io(disks, 1, kRoot.c_str()));
}

TEST(PlatDevices, MountTableEntries) {
    FILE* t = plat::open_mount_table(kRoot.c_str());
    ASSERT_NE(nullptr, t);
    plat::Buffer buf;
    plat::MountEntry e;
    std::vector<std::string> points;
    while (plat::read_mount(t, e, buf)) points.push_back(std::string(e.mount_point) + "=" + e.fs_type);
    EXPECT_TRUE(plat::close_mount_table(t));
    const std::vector<std::string> want = {"/=ext4", "/proc=proc", "/=ext4", "/mnt/nfs=nfs", "/srv/no such=xfs"};
    EXPECT_EQ(want, points);
}

TEST(PlatDevices, LinkFiguresOfSysfs) {
    plat::LinkCounters c;
    ASSERT_TRUE(plat::link_counters("eth9:1", c, kRoot.c_str()));  // an alias reads its device
    EXPECT_EQ(1000u, c.rbytes);
    EXPECT_EQ(2000u, c.obytes);
    EXPECT_EQ(5u, c.multircv);
    EXPECT_EQ(0u, c.multixmt);  // Linux does not count it
    EXPECT_EQ(10000000000ull, c.ifspeed);
    ASSERT_TRUE(plat::link_counters("veth0", c, kRoot.c_str()));
    EXPECT_EQ(0u, c.ifspeed);  // "-1": no speed
    EXPECT_FALSE(plat::link_counters("nosuch0", c, kRoot.c_str()));
    uint8_t mac[64];
    ASSERT_EQ(6, plat::interface_hwaddr("eth9", mac, sizeof mac, kRoot.c_str()));
    EXPECT_EQ(0x0a, mac[0]);
    EXPECT_EQ(0x5f, mac[5]);
    EXPECT_EQ(0, plat::interface_hwaddr("nosuch0", mac, sizeof mac, kRoot.c_str()));
}

TEST(PlatDevicesLive, LoopbackIsListed) {
    std::vector<std::string> names;
    const int count = plat::interface_names(&names);
    ASSERT_GT(count, 0);
    EXPECT_EQ(count, plat::interface_names(nullptr));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "lo"));
    unsigned flags = 0;
    ASSERT_TRUE(plat::interface_flags("lo", flags));
    EXPECT_TRUE(flags & IFF_LOOPBACK);
    plat::InterfaceAddresses addrs;
    EXPECT_NE(nullptr, addrs.first());
}

}  // namespace
