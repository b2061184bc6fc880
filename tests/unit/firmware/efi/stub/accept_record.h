// platform_accept_memory for tests of the table code: records each range.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

extern std::vector<std::pair<uint64_t, uint64_t>> accepted_ranges;
