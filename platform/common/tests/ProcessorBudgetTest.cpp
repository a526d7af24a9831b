#include "Common/ProcessorBudget.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/TemporaryFolder.h"

#include <cppunit/extensions/HelperMacros.h>

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Mount lines of the two kinds of hierarchy, as /proc/self/mountinfo gives them.
const char* const kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n";
const char* const kV1CpuMount =
    "33 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n";
// The memory controller holds no CPU quota: a cpu.cfs_quota_us under it is passed by.
const char* const kV1MemoryMount = "34 25 0:30 / /sys/fs/cgroup/memory rw shared:10 - cgroup cgroup rw,memory\n";

class ProcessorBudgetTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ProcessorBudgetTest);
    CPPUNIT_TEST(testTheFewerOfAffinityAndQuotaAlongTheGroupPath);
    CPPUNIT_TEST(testThisProcessIsBoundByItsAffinityAtMost);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        m_temporary.reset(new selftest::TemporaryFolder("processor-budget"));
        m_folder = m_temporary->path();
    }
    void tearDown() override { m_temporary.reset(); }

    void testTheFewerOfAffinityAndQuotaAlongTheGroupPath()
    {
        using Files = std::vector<std::pair<std::string, std::string>>;
        const struct
        {
            const char* what;
            int affinity;
            Files files;
            int processors;
            long quotaMillis;
            const char* describe;
        } cases[] = {
            {"v2: a quota of one and a half processors",
             8,
             {{"/proc/self/mountinfo", kV2Mount},
              {"/proc/self/cgroup", "0::/system.slice/gw.service\n"},
              {"/sys/fs/cgroup/system.slice/gw.service/cpu.max", "150000 100000\n"}},
             2,
             1500,
             "by its CPU quota of 1.5 processors, rounded up; its affinity allows 8"},
            {"v2: no quota at the group, one processor at its parent",
             8,
             {{"/proc/self/mountinfo", kV2Mount},
              {"/proc/self/cgroup", "0::/system.slice/gw.service\n"},
              {"/sys/fs/cgroup/system.slice/gw.service/cpu.max", "max 100000\n"},
              {"/sys/fs/cgroup/system.slice/cpu.max", "100000 100000\n"}},
             1,
             1000,
             "by its CPU quota of 1 processor; its affinity allows 8"},
            {"v2: no quota anywhere",
             4,
             {{"/proc/self/mountinfo", kV2Mount},
              {"/proc/self/cgroup", "0::/a\n"},
              {"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
             4,
             0,
             "by its affinity; no CPU quota applies"},
            {"v1: half a processor, the controllers mounted together",
             2,
             {{"/proc/self/mountinfo", std::string(kV1MemoryMount) + kV1CpuMount},
              {"/proc/self/cgroup", "5:memory:/a\n4:cpu,cpuacct:/a\n"},
              {"/sys/fs/cgroup/memory/a/cpu.cfs_quota_us", "10000\n"},
              {"/sys/fs/cgroup/memory/a/cpu.cfs_period_us", "100000\n"},
              {"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "50000\n"},
              {"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"}},
             1,
             500,
             "by its CPU quota of 0.5 processors, rounded up; its affinity allows 2"},
            {"v1: a quota of -1 sets none",
             3,
             {{"/proc/self/mountinfo", kV1CpuMount},
              {"/proc/self/cgroup", "4:cpu,cpuacct:/\n"},
              {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
              {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
             3,
             0,
             "by its affinity; no CPU quota applies"},
            {"both hierarchies: the quota allows more than the affinity",
             2,
             {{"/proc/self/mountinfo", std::string(kV2Mount) + kV1CpuMount},
              {"/proc/self/cgroup", "4:cpu,cpuacct:/b\n0::/b\n"},
              {"/sys/fs/cgroup/cpu,cpuacct/b/cpu.cfs_quota_us", "350000\n"},
              {"/sys/fs/cgroup/cpu,cpuacct/b/cpu.cfs_period_us", "100000\n"}},
             2,
             3500,
             "by its affinity; its CPU quota allows 3.5 processors"},
            {"a container's mount shows its own group at the mount point",
             8,
             {{"/proc/self/mountinfo", "40 30 0:29 /docker/c1 /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
              {"/proc/self/cgroup", "3:cpu:/docker/c1\n"},
              {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
              {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
             2,
             2000,
             "by its CPU quota of 2 processors; its affinity allows 8"},
            {"a group outside what the mount shows cannot be read",
             8,
             {{"/proc/self/mountinfo", "40 30 0:29 /docker/c1 /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
              {"/proc/self/cgroup", "3:cpu:/other\n"},
              {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
              {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
             8,
             0,
             "by its affinity; no CPU quota applies"},
            {"a mount point with a blank, escaped",
             8,
             {{"/proc/self/mountinfo", "30 23 0:26 / /srv/cg\\040two rw - cgroup2 cgroup2 rw\n"},
              {"/proc/self/cgroup", "0::/\n"},
              {"/srv/cg two/cpu.max", "100000 100000\n"}},
             1,
             1000,
             "by its CPU quota of 1 processor; its affinity allows 8"},
            {"files that make no sense are passed by",
             6,
             {{"/proc/self/mountinfo", std::string(kV2Mount) + kV1CpuMount + "garbage\n"},
              {"/proc/self/cgroup", "0::/a\n4:cpu,cpuacct:/a\nnot a line\n"},
              {"/sys/fs/cgroup/a/cpu.max", "lots 100000\n"},
              {"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "100000\n"},
              {"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "0\n"}},
             6,
             0,
             "by its affinity; no CPU quota applies"},
            {"no control groups at all", 5, {}, 5, 0, "by its affinity; no CPU quota applies"},
        };
        int tree = 0;
        for (const auto& c : cases)
        {
            const std::string root = m_folder + "/" + std::to_string(++tree);
            for (const auto& file : c.files)
            {
                std::filesystem::create_directories(std::filesystem::path(root + file.first).parent_path());
                std::ofstream(root + file.first) << file.second;
            }
            const Common::ProcessorBudget budget = Common::ProcessorBudget::Read(c.affinity, root);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.processors, budget.processors());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.quotaMillis, budget.quotaMillis());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, std::string(c.describe), budget.describe());
        }
    }

    void testThisProcessIsBoundByItsAffinityAtMost()
    {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        CPPUNIT_ASSERT_EQUAL(0, sched_getaffinity(0, sizeof allowed, &allowed));
        const Common::ProcessorBudget budget = Common::ProcessorBudget::OfThisProcess();
        CPPUNIT_ASSERT_EQUAL(CPU_COUNT(&allowed), budget.affinity());
        CPPUNIT_ASSERT(budget.processors() >= 1);
        CPPUNIT_ASSERT(budget.processors() <= budget.affinity());
    }

private:
    std::unique_ptr<selftest::TemporaryFolder> m_temporary;
    std::string m_folder;
};

} // namespace

SELFTEST_SUITE(ProcessorBudgetTest);
