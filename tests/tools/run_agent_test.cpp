// The demo as a normal user runs it: tools/run-agent in a user namespace,
// until the collector's record holds a data upload.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/sandbox_harness.h"
#include "support/temp_dir.h"

namespace {

using varnik_test::RunResult;
using varnik_test::Sandbox;
using varnik_test::SandboxProcess;
using varnik_test::TempDir;

// The user made for the run exists only in a sandbox with a pid namespace of
// its own: the user, the demo and everything it started end with the sandbox.
TEST(DemoAsUser, RecordHoldsADataUploadWithinAMinuteAndPolledResultsSoonAfter) {
    if (!Sandbox::is_root()) GTEST_SKIP() << "needs root to make the user the demo runs as";
    TempDir upper("varnik-demo-as-user", VARNIK_BINARY_DIR);
    ASSERT_FALSE(upper.path.empty());
    const std::string source = VARNIK_SOURCE_DIR;
    SandboxProcess run({"/bin/bash", varnik_test::sandbox_script(), "--upper", upper.path.string(), "--pid", "--",
                        "/bin/bash", source + "/tests/tools/demo_as_user.sh", source,
                        std::string(VARNIK_BINARY_DIR)});
    const RunResult r = run.result(std::chrono::seconds(200));
    if (r.status == 77) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
