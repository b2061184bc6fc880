// Table of the host's exports, generated from modules/host_symbols.list.
#pragma once
#include <cstdint>

struct host_export {
	const char *name;
	uint32_t crc;
	const void *addr; // null: listed but not provided by this host
};

extern const host_export host_exports[];
extern const unsigned host_export_count;
