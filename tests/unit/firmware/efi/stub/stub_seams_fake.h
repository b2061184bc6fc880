// Host stand-ins for the steps the stub calls in other areas; see
// stub_seams_fake.cpp.
#pragma once

#include <boot/types.h>

extern "C" {
// What read_sev_status returns, and how often the stub asked.
extern u64 fake_sev_status;
extern int fake_sev_status_reads;
}
