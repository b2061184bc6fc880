// Host stand-in for the boot identity mapper: unless a test links the real
// identity_map_range, calls are recorded here (weak definition in
// boot_host_stubs.cpp).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

extern std::vector<std::pair<uint64_t, uint64_t>> boot_test_identity_maps;
