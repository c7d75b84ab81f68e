#include "daemon/qn_collection_path.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/scratch.h"

namespace {

TEST(CollectionPath, FilesBesideTheSettingsFile) {
    CollectionPath paths;
    paths.config_file = "/etc/varnik/varnik.conf";
    paths.qn_set_config_file_paths_from_app_cfg();
    const std::pair<const std::string*, const char*> expected[] = {
        {&paths.config_dir, "/etc/varnik"},
        {&paths.poll_config_file, "/etc/varnik/varnik_poll.conf"},
        {&paths.log_config_file, "/etc/varnik/varnik_log.conf"},
        {&paths.proxy_config_file, "/etc/varnik/varnik_proxy.conf"},
        {&paths.init_file, "/etc/varnik/varnik.init"},
        {&paths.container_id_file, "/etc/varnik/.varnik_container.id"},
        {&paths.java_path_file, "/etc/varnik/java_path"},
        {&paths.system_preload_file, "/etc/ld.so.preload"},
        {&paths.config_preload_file, "/etc/varnik/ld_preload"},
    };
    for (const auto& [member, value] : expected) EXPECT_EQ(*member, value);
    EXPECT_EQ(paths.shm_preload_file, access("/dev/shm", F_OK) == 0 ? "/dev/shm/ld_preload" : "/tmp/ld_preload");

    paths.config_file = "/a/varnik.conf.d/varnik.conf";
    paths.qn_set_config_file_paths_from_app_cfg();
    EXPECT_EQ(paths.config_dir, "/a");  // cut at the first occurrence
    paths.config_file = "/a/other.conf";
    paths.qn_set_config_file_paths_from_app_cfg();
    EXPECT_EQ(paths.config_dir, "/a/other.conf");

    paths.qn_set_backtrace_path("/opt/varnik/data");
    EXPECT_EQ(paths.backtrace_file, "/opt/varnik/data/.backtrace");
    EXPECT_EQ(paths.coredump_file, "/opt/varnik/data/.coredump");
}

TEST(CollectionPath, LibraryFromLibdirOrFromItsLocation) {
    CollectionPath paths;
    paths.qn_set_path_from_libdir_argument("");
    EXPECT_EQ(paths.library_dir, "/usr/share/varnik/lib/secure/64");
    EXPECT_EQ(paths.library_path, "/usr/share/varnik/lib/secure/64/libvarnik64.so.1.0.1");
    EXPECT_EQ(paths.library_name, "libvarnik64.so.1.0.1");
    paths.qn_set_path_from_full_library_location("/srv/lib/libvarnik64.so.1.0.1");
    EXPECT_EQ(paths.library_dir, "/srv/lib");
    EXPECT_EQ(paths.library_name, "libvarnik64.so.1.0.1");
    EXPECT_EQ(paths.library_path, "/srv/lib/libvarnik64.so.1.0.1");
}

TEST(CollectionPath, SetPathFallsBackToTheLibdirArgument) {
    // The interception library is not loaded into the test program.
    _set_path("/opt/varnik/usr/share/varnik");
    EXPECT_EQ(g_collection_path.library_dir, "/opt/varnik/usr/share/varnik/lib/secure/64");
    EXPECT_EQ(g_collection_path.library_path, "/opt/varnik/usr/share/varnik/lib/secure/64/libvarnik64.so.1.0.1");
}

bool touch(const std::string& path) {
    std::ofstream out(path);
    return out.good();
}

// Runs inside a private mount namespace with an empty /etc.
int check_search_order(const std::string& root) {
    if (mount("tmpfs", "/etc", "tmpfs", 0, nullptr) != 0) return 77;
    // The base stands for the library path; as a directory, its "../" resolves.
    const std::string base = root + "/lib";
    const std::string candidates[] = {root + "/etc/varnik/varnik.conf", base + "/etc/varnik/varnik.conf",
                                      root + "/varnik.conf", base + "/varnik.conf"};
    const std::string expected[] = {base + "/../etc/varnik/varnik.conf", base + "/./etc/varnik/varnik.conf",
                                    base + "/../varnik.conf", base + "/./varnik.conf"};
    for (const char* dir : {"/lib", "/lib/etc", "/lib/etc/varnik", "/etc", "/etc/varnik"})
        if (mkdir((root + dir).c_str(), 0775) != 0) return 10;
    for (const std::string& c : candidates)
        if (!touch(c)) return 11;
    CollectionPath paths;
    std::string found;
    for (size_t i = 0; i < 4; ++i) {
        paths.qn_get_app_cfg_from_libdir(base + (i % 2 ? "/" : ""), found);
        if (found != expected[i]) {
            fprintf(stderr, "candidate %zu: got %s\n", i, found.c_str());
            return 20 + static_cast<int>(i);
        }
        unlink(candidates[i].c_str());
    }
    paths.qn_get_app_cfg_from_libdir(base, found);
    if (found != "/etc/varnik/varnik.conf") return 30;

    // Below a library file nothing resolves: the fixed path stays.
    touch(root + "/varnik.conf");
    touch(base + "/libvarnik64.so.1.0.1");
    paths.qn_get_app_cfg_from_libdir(base + "/libvarnik64.so.1.0.1", found);
    if (found != "/etc/varnik/varnik.conf") return 31;

    // The fixed file wins over every candidate.
    if (mkdir("/etc/varnik", 0775) != 0 || !touch("/etc/varnik/varnik.conf")) return 12;
    paths.qn_get_app_cfg_from_libdir(base, found);
    if (found != "/etc/varnik/varnik.conf") return 32;
    paths.qn_set_path_from_libdir_argument("");
    if (paths.config_file != "/etc/varnik/varnik.conf" || paths.config_dir != "/etc/varnik") return 33;
    return 0;
}

TEST(CollectionPath, SettingsFileSearchOrder) {
    scratch::TempDir tmp;
    const int status = scratch::run_in_private_mounts([&] { return check_search_order(tmp.path()); });
    if (status == 77) GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(status, 0);
}

}  // namespace
