/*
 * Appends each accepted range to one global list, in call order.
 */
#include "accept_record.h"

#include <boot/types.h>

std::vector<std::pair<uint64_t, uint64_t>> accepted_ranges;

extern "C" void platform_accept_memory(u64 start, u64 end) { accepted_ranges.emplace_back(start, end); }
