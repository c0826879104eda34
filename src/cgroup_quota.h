// The tightest CPU bandwidth limit of the process's cgroups and of their
// ancestors: cgroup v2's cpu.max, and v1's cpu.cfs_quota_us over
// cpu.cfs_period_us in the hierarchy with the cpu controller. Read with no
// allocation, since it is read again while the program runs.
#ifndef STEADYLOAD_CGROUP_QUOTA_H
#define STEADYLOAD_CGROUP_QUOTA_H

// Reads /proc/self/cgroup, /proc/self/mountinfo and the mounted cgroup
// folders under `root`: "/" for the machine's own, or a tree laid out the
// same way. Sets the limit in processors (1.5 for 150 ms in every 100 ms),
// 0 for none. What reads as nonsense sets no limit; false when something
// could not be read, so that the limit may be looser than the truth.
bool read_cpu_quota(const char *root, double *quota);

// Where each cgroup's folder is mounted is kept from one reading to the
// next while the process stays in the same cgroups, for the mount table is
// long on a busy node. Forget it when the root or its mounts change.
void forget_cgroup_folders();

#endif
