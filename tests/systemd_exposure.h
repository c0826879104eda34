// What systemd thinks of the service units' sandboxes.
#ifndef STEADYLOAD_TESTS_SYSTEMD_EXPOSURE_H
#define STEADYLOAD_TESTS_SYSTEMD_EXPOSURE_H

#include "program.h"

// Checks what `systemd-analyze security` printed for an instance such as
// steadyload@30.service: an exposure below 1.0, which systemd calls SAFE
// (from 1.0 it says OK, and 0.0 would be PERFECT).
void expect_rated_safe(const outcome &security, const std::string &instance);

#endif
