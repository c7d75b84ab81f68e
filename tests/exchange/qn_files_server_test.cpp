// The file harvest and the file monitor over FNAMES payloads written by the
// record writer: slot checks, consumed activity, closed slots, monitored
// changes and renames, and an empty pattern.
#include "exchange/qn_files_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "collection/snapshots.h"
#include "daemon/qn_config.h"
#include "exchange/qn_shm_utils_common.h"
#include "foundation/qn_logging.h"
#include "recwriter.h"
#include "support/console_capture.h"
#include "support/failing_alloc.h"

namespace {

constexpr uint64_t kOpenRead = 1ull << 63, kRead = 1ull << 47, kWritten = 1ull << 46, kClosed = 1ull << 45;
constexpr uint64_t kRenameSource = 1ull << 43, kRenameTarget = 1ull << 42;
constexpr uint64_t kNameSize = 40;

struct Names {
    explicit Names(uint64_t count = 4, uint64_t name_size = kNameSize)
        : bytes(recwriter::fnames_payload(count, name_size)), name_size(name_size) {}
    void set(size_t i, uint64_t id, uint64_t flags, const std::string& name) {
        uint8_t* slot = &bytes[0x18 + i * (name_size + 16)];
        recwriter::wr64(slot, id);
        recwriter::wr64(slot + 8, flags);
        memset(slot + 16, 0, name_size);
        memcpy(slot + 16, name.data(), std::min<size_t>(name.size(), name_size));
    }
    uint64_t id(size_t i) const { return recwriter::rd64(&bytes[0x18 + i * (name_size + 16)]); }
    uint64_t flags(size_t i) const { return recwriter::rd64(&bytes[0x18 + i * (name_size + 16) + 8]); }
    qn_payload view() { return {bytes.data(), bytes.size()}; }
    std::vector<uint8_t> bytes;
    uint64_t name_size;
};

class FileHarvest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = std::make_unique<collect_config>(*qn_config.snapshot());
        monitor(nullptr);
    }
    void TearDown() override {
        monitor(nullptr);
        qn_config_publish(std::move(saved_));
    }
    // Posts a pattern and lets the collection side adopt it; the waiting lists start empty.
    static void monitor(const char* pattern) {
        qn_monitor_config(pattern);
        qn_monitor_output_start();
        ProcessSnapshot scratch;
        qn_populate_file_monitor(scratch);
    }
    std::list<FileSnapshot> harvest(Names& names, bool* all_free = nullptr) {
        std::list<FileSnapshot> files;
        const bool result = qn_harvest_filenames(files, names.view(), true, 42);
        if (all_free) *all_free = result;
        return files;
    }

private:
    std::unique_ptr<collect_config> saved_;
};

std::vector<std::string> names_of(const std::list<FileSnapshot>& files) {
    std::vector<std::string> out;
    for (const FileSnapshot& f : files) out.push_back(f.IsRename ? f.Name + " -> " + f.NewName : f.Name);
    return out;
}

}  // namespace

TEST_F(FileHarvest, UnexpectedSlotCountOrNameSizeIsLoggedAndNothingHarvested) {
    struct Case {
        uint64_t count, name_size;
        const char* message;
    };
    const Case cases[] = {{12, 40, "Unexpected entrycount 12 while procesing files for pid 42"},
                          {4, 41, "Unexpected entrysize 41 while procesing files for pid 42"}};
    for (const Case& c : cases) {
        Names names(c.count, c.name_size);
        names.set(0, 7ull << 32, kOpenRead | kRead, "/etc/hosts");
        qn_init_logging(true);
        varnik_test::ConsoleCapture console;
        bool all_free = true;
        const auto files = harvest(names, &all_free);
        const std::string log = console.text();
        qn_init_logging(false);
        EXPECT_FALSE(all_free);
        EXPECT_TRUE(files.empty());
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(names.flags(0), kOpenRead | kRead);
    }
}

TEST_F(FileHarvest, ReadActivityIsReportedOnceAndClosedSlotsAreFreed) {
    Names names;
    names.set(0, 7ull << 32, kOpenRead | kRead, "/var/log/open.log");
    names.set(1, 8ull << 32, kOpenRead | kRead | kClosed, "/etc/closed.conf");
    bool all_free = true;
    auto files = harvest(names, &all_free);
    EXPECT_FALSE(all_free);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.front().FileFlags, 0x41u);
    EXPECT_EQ(files.back().FileFlags, 0x141u);
    EXPECT_EQ(names.flags(0) & kRead, 0u) << "read mark cleared";
    EXPECT_EQ(names.id(1), UINT64_MAX) << "closed slot freed";

    files = harvest(names, &all_free);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.front().FileFlags, 0x1u) << "no new activity";
    names.set(0, 7ull << 32, kOpenRead | kClosed, "/var/log/open.log");
    files = harvest(names, &all_free);
    EXPECT_TRUE(all_free) << "the last used slot closed";
}

TEST_F(FileHarvest, MonitoredChangesGoToTheFileMonitorList) {
    monitor("secret");
    Names names;
    names.set(0, 1ull << 32, kOpenRead | kWritten, "/data/SECRET.txt");
    names.set(1, 2ull << 32, kOpenRead | kRead, "/data/secret.read");
    names.set(2, 3ull << 32, kOpenRead | kWritten, "/data/other.txt");
    ProcessSnapshot snapshot;
    snapshot.files = harvest(names);
    qn_populate_file_monitor(snapshot);
    EXPECT_EQ(names_of(snapshot.fileMonitor), std::vector<std::string>{"/data/SECRET.txt"});
    EXPECT_EQ(names_of(snapshot.files), (std::vector<std::string>{"/data/secret.read", "/data/other.txt"}));

    qn_config_update([](collect_config& c) { c.FileMonitorRead = true; });
    names.set(1, 2ull << 32, kOpenRead | kRead, "/data/secret.read");
    ProcessSnapshot again;
    again.files = harvest(names);
    qn_populate_file_monitor(again);
    EXPECT_EQ(names_of(again.fileMonitor), std::vector<std::string>{"/data/secret.read"});
}

TEST_F(FileHarvest, RenamesArePairedWhenMonitoredAndDroppedOtherwise) {
    monitor("secret");
    Names names(8);
    names.set(0, 5ull << 32, kRenameSource, "/data/secret.old");
    names.set(1, 5ull << 32, kRenameTarget, "/data/secret.new");
    names.set(2, 6ull << 32, kRenameTarget, "/data/plain.new");
    names.set(3, 6ull << 32, kRenameSource, "/data/plain.old");
    ProcessSnapshot snapshot;
    bool all_free = true;
    snapshot.files = harvest(names, &all_free);
    EXPECT_FALSE(all_free) << "rename slots count as free only at the next harvest";
    qn_populate_file_monitor(snapshot);
    EXPECT_TRUE(snapshot.files.empty());
    ASSERT_EQ(snapshot.fileMonitor.size(), 1u);
    const FileSnapshot& rename = snapshot.fileMonitor.front();
    EXPECT_TRUE(rename.IsRename);
    EXPECT_EQ(rename.Name, "/data/secret.old");
    EXPECT_EQ(rename.NewName, "/data/secret.new");
    EXPECT_EQ(rename.FileFlags, 0u);
    harvest(names, &all_free);
    EXPECT_TRUE(all_free);
}

TEST_F(FileHarvest, AnEmptyPatternClassifiesEverySlotUnmonitored) {
    monitor("");
    Names names;
    names.set(0, 1ull << 32, kOpenRead | kWritten, "/data/secret.txt");
    ProcessSnapshot snapshot;
    snapshot.files = harvest(names);
    qn_populate_file_monitor(snapshot);
    EXPECT_TRUE(snapshot.fileMonitor.empty());
    EXPECT_EQ(names_of(snapshot.files), std::vector<std::string>{"/data/secret.txt"});
    EXPECT_EQ((names.flags(0) >> 40) & 3, 2u);
}

TEST_F(FileHarvest, NamesStayInsideTheirFieldAndShortRecordsAreRefused) {
    Names names;
    names.set(0, 1ull << 32, kOpenRead | kRead, std::string(kNameSize, 'n'));  // no terminating NUL
    names.set(1, 2ull << 32, kOpenRead | kRead, "/next");
    const auto files = harvest(names);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.front().Name, std::string(kNameSize, 'n'));
    EXPECT_EQ(files.back().Name, "/next");

    Names shorter;
    shorter.bytes.resize(shorter.bytes.size() - 8);
    std::list<FileSnapshot> none;
    EXPECT_FALSE(qn_harvest_filenames(none, shorter.view(), true, 42));
    EXPECT_TRUE(none.empty());
}

// Out of memory at any allocation of a harvest and its file monitor loses
// only the copy concerned, logged as "Out of memory" or "malloc failed", and
// never throws into the collection thread. Once enough memory is there, the
// lists are whole.
TEST_F(FileHarvest, OutOfMemoryAnywhereLosesOneCopyAndTheHarvestGoesOn) {
    bool complete = false;
    for (long allowed = 0; allowed < 500 && !complete; ++allowed) {
        SCOPED_TRACE(allowed);
        monitor("secret");
        Names names(8);
        names.set(0, 5ull << 32, kRenameSource, "/data/secret.old");
        names.set(1, 5ull << 32, kRenameTarget, "/data/secret.new");
        names.set(2, 6ull << 32, kOpenRead | kWritten, "/data/secret.txt");
        names.set(3, 7ull << 32, kOpenRead | kRead | kClosed, "/data/plain.txt");
        ProcessSnapshot snapshot;
        qn_init_logging(true);
        varnik_test::ConsoleCapture console;
        bool escaped = false;
        long failed = 0;
        {
            varnik_test::FailingAllocations budget(allowed);
            try {
                qn_harvest_filenames(snapshot.files, names.view(), true, 42);
                qn_populate_file_monitor(snapshot);
            } catch (...) {
                escaped = true;
            }
            failed = budget.failed();
        }
        const std::string log = console.text();
        qn_init_logging(false);
        EXPECT_FALSE(escaped);
        const bool said = log.find("[ ERR] Out of memory") != std::string::npos ||
                          log.find("[ ERR] malloc failed") != std::string::npos;
        if (failed > 0) {
            EXPECT_TRUE(said) << log;
            continue;
        }
        complete = true;
        EXPECT_FALSE(said) << log;
        EXPECT_EQ(names_of(snapshot.fileMonitor),
                  (std::vector<std::string>{"/data/secret.txt", "/data/secret.old -> /data/secret.new"}));
        EXPECT_EQ(names_of(snapshot.files), std::vector<std::string>{"/data/plain.txt"});
    }
    EXPECT_TRUE(complete);
}
