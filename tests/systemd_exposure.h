// What systemd thinks of the service unit's sandbox.
#ifndef STEADYLOAD_TESTS_SYSTEMD_EXPOSURE_H
#define STEADYLOAD_TESTS_SYSTEMD_EXPOSURE_H

#include "program.h"

// Checks what `systemd-analyze security` printed for the instance
// steadyload@30.service: an exposure below 1.0, which systemd calls SAFE
// (from 1.0 it says OK, and 0.0 would be PERFECT).
void expect_rated_safe(const outcome &security);

#endif
