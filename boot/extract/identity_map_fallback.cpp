// Used until the identity-map code provides the real mapper: with no
// on-demand mapping there is nothing to add.
#include <boot/types.h>

extern "C" __attribute__((weak)) void identity_map_range(u64 start, u64 end)
{
	(void)start;
	(void)end;
}
