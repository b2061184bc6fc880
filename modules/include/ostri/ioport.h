// I/O port regions of the host.
#pragma once
#include <ostri/types.h>

// Describes port ranges as resources linked into a tree by parent, sibling and child pointers, and
// releases a range by start and length under the ioport_resource root.
typedef u64 resource_size_t;

struct resource {
	resource_size_t start;
	resource_size_t end;
	const char *name;
	unsigned long flags;
	resource *parent;
	resource *sibling;
	resource *child;
};

#define IORESOURCE_IO 0x100ul
#define IORESOURCE_BUSY 0x80000000ul

extern "C" {
extern resource ioport_resource;
void __release_region(resource *parent, resource_size_t start, resource_size_t n);
}
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
