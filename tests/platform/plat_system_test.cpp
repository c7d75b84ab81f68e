#include "platform/plat_system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

const std::string kRoot = VARNIK_SOURCE_DIR "/tests/fixtures/linux8";
const std::string kMissing = VARNIK_SOURCE_DIR "/tests/fixtures/none";

TEST(PlatSystem, CpuTicksPerProcessorInFileOrder) {
    std::vector<plat::CpuTicks> cpus;
    ASSERT_TRUE(plat::read_cpu_ticks(cpus, kRoot.c_str()));
    ASSERT_EQ(8u, cpus.size());
    EXPECT_EQ(250u, cpus[0].idle);
    EXPECT_EQ(1001u + 3u, cpus[1].idle);  // idle + iowait
    EXPECT_EQ(0u, cpus[0].user);
    EXPECT_EQ(10u + 1u, cpus[1].user);           // user + nice
    EXPECT_EQ(20u + 1u + 1u, cpus[1].kernel);    // system + irq + softirq
    EXPECT_FALSE(plat::read_cpu_ticks(cpus, kMissing.c_str()));
}

TEST(PlatSystem, CommandTexts) {
    bool ok = false;
    EXPECT_EQ("swapfile             dev    swaplo   blocks     free\n"
              "/dev/sdc1 - 0 2097152 1048576\n"
              "/swap\\040file - 0 2097152 0\n",
              plat::swap_listing_text(ok, kRoot.c_str()));
    EXPECT_TRUE(ok);
    plat::swap_listing_text(ok, kMissing.c_str());
    EXPECT_FALSE(ok);
    EXPECT_EQ(" 0.52, 0.48, 0.47\n", plat::load_average_text(ok, kRoot.c_str()));
    const std::string isa = plat::isa_listing_text(ok, kRoot.c_str());
    EXPECT_NE(std::string::npos, isa.find("constant_tsc"));
    std::istringstream lines(isa);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) EXPECT_LT(line.size(), 80u) << line;
    EXPECT_GT(count, 4);
}

// Available physical pages count the page cache, as the target's free memory
// does: MemAvailable, not MemFree. Without MemAvailable the system's figure stands.
TEST(PlatSystem, AvailablePagesAreMemAvailable) {
    char dir[] = "/tmp/varnik-meminfo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string root = dir;
    mkdir((root + "/proc").c_str(), 0755);
    std::ofstream(root + "/proc/meminfo") << "MemTotal:       16000000 kB\nMemFree:         1000000 kB\n"
                                             "MemAvailable:   12000000 kB\nBuffers:          207804 kB\n";
    const long page = sysconf(_SC_PAGESIZE);
    EXPECT_EQ(plat::sysconf_value(_SC_AVPHYS_PAGES, root.c_str()), 12000000L * 1024 / page);
    EXPECT_EQ(plat::sysconf_value(_SC_PAGESIZE, root.c_str()), page);
    std::ofstream(root + "/proc/meminfo") << "MemTotal:       16000000 kB\nMemFree:         1000000 kB\n";
    EXPECT_GT(plat::sysconf_value(_SC_AVPHYS_PAGES, root.c_str()), 0);
    std::filesystem::remove_all(root);
}

TEST(PlatSystem, CommandTextReadsAsStream) {
    plat::CommandText empty{std::string()};
    ASSERT_NE(nullptr, empty.stream());
    char line[16];
    EXPECT_EQ(nullptr, fgets(line, sizeof line, empty.stream()));
    plat::CommandText two{std::string("a\nb\n")};
    ASSERT_NE(nullptr, fgets(line, sizeof line, two.stream()));
    EXPECT_STREQ("a\n", line);
}

TEST(PlatSystem, ClockBrandAndRunnable) {
    EXPECT_EQ(2596, plat::processor_clock_mhz(kRoot.c_str()));
    EXPECT_EQ(0, plat::processor_clock_mhz(kMissing.c_str()));
    std::string brand, vendor;
    ASSERT_TRUE(plat::cpu_brand(brand, vendor, kRoot.c_str()));
    EXPECT_EQ("Example CPU @ 2.60GHz", brand);
    EXPECT_EQ("GenuineIntel", vendor);
    uint32_t runnable = 0;
    ASSERT_TRUE(plat::read_runnable(runnable, kRoot.c_str()));
    EXPECT_EQ(3u, runnable);
}

TEST(PlatSystemLive, UptimeAgreesWithProc) {
    std::ifstream in("/proc/uptime");
    double up = 0;
    ASSERT_TRUE(in >> up);
    EXPECT_NEAR(up, static_cast<double>(plat::uptime_seconds()), 2.0);
}

TEST(PlatSystemLive, BindingIsRestored) {
    const plat::Binding saved = plat::binding_query();
    ASSERT_TRUE(saved.valid);
    EXPECT_TRUE(plat::binding_set(sched_getcpu()));
    EXPECT_TRUE(plat::binding_restore(saved));
    const plat::Binding now = plat::binding_query();
    EXPECT_TRUE(CPU_EQUAL(&saved.mask, &now.mask));
    const uint64_t a = plat::hrtime_ns();
    EXPECT_LE(a, plat::hrtime_ns());
    EXPECT_FALSE(plat::architecture().empty());
}

}  // namespace
