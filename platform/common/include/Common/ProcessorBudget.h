// How many processors this process may keep busy at once.
#pragma once

#include "common_export.h"

#include <string>

namespace Common {

// The fewer of two bounds: the processors the calling thread may run on (its affinity, as taskset
// and a container's cpuset narrow it) and this process's CPU quota (a container's CPU limit,
// systemd's CPUQuota=), rounded up to whole processors. A quota is read along the process's own
// control group path, from its group up to the root of the mounted hierarchy (a parent's quota
// bounds its children too): cgroup v2's cpu.max, cgroup v1's cpu.cfs_quota_us over
// cpu.cfs_period_us, the least of every level that has one. No quota, or files that cannot be read
// or make no sense, leave the affinity. At least 1. A value; any thread.
class COMMON_EXPORT ProcessorBudget
{
public:
    // Reads the bounds now.
    static ProcessorBudget OfThisProcess();
    // The same over affinity processors, with every control group file read under root (its
    // "/proc/self/cgroup", "/proc/self/mountinfo" and the mounts they name): a test's tree.
    static ProcessorBudget Read(int affinity, const std::string& root);

    // The fewer of the two bounds, at least 1.
    int processors() const;
    // The processors of the affinity, at least 1.
    int affinity() const { return m_affinity; }
    // The quota in thousandths of a processor (1500: one and a half), 0 when none applies.
    long quotaMillis() const { return m_quotaMillis; }
    // Which bound applied and what the other allows, for a log line: "by its affinity; no CPU
    // quota applies", "by its CPU quota of 1.5 processors, rounded up; its affinity allows 8".
    std::string describe() const;

private:
    ProcessorBudget(int affinity, long quotaMillis) : m_affinity(affinity), m_quotaMillis(quotaMillis) {}

    int m_affinity;
    long m_quotaMillis;
};

} // namespace Common
