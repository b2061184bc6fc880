// Host kernel build the loader stands in for: its version magic, its export
// table (names, checksums, addresses) and where its module record keeps the
// exit pointer.  The default is this system's kernel proper; a test selects
// another build before loading modules made for it.
#pragma once
#include <cstddef>

#include "host_exports.h"

struct modhost_profile {
	const char *vermagic;
	const host_export *exports;
	unsigned export_count;
	size_t exit_offset;
};

// Null restores the kernel proper.
void modhost_use_profile(const modhost_profile *profile);
const modhost_profile &modhost_active_profile();
