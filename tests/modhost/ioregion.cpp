// Reservation of I/O port regions, as the kernel build hosting the vemsa
// framework exports it (the kernel proper's modules only release).  Regions
// live in the same tree as the test side's modhost_request_region.
#include <ostri/ioport.h>

extern "C" resource *__request_region(resource *parent, resource_size_t start, resource_size_t n,
				      const char *name, int flags)
{
	if (n == 0 || start + n - 1 < start || start + n - 1 > parent->end) return nullptr;
	for (resource *r = parent->child; r; r = r->sibling)
		if (start <= r->end && start + n - 1 >= r->start) return nullptr;
	resource *r = new resource{ start, start + n - 1, name, IORESOURCE_IO | IORESOURCE_BUSY | unsigned(flags), parent,
				    parent->child, nullptr };
	parent->child = r;
	return r;
}
