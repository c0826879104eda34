"""The parts of bench/accuracy: what the kernel accounted (clocks), when to
read it (sampler), one measured case (measurement), what runs in each case
(host_run, quota_cgroup, container_run, peer), and what is made of the
figures (report, plot)."""
