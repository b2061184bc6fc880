// Host profile of the kernel build that hosts the vemsa framework.
#include "vemsa_profile.h"

#include "vemsa_build.h"

extern const host_export host_exports_vemsa[];
extern const unsigned host_export_count_vemsa;

const modhost_profile &vemsa_build_profile()
{
	static modhost_profile p;
	p = { VEMSA_VERMAGIC, host_exports_vemsa, host_export_count_vemsa, VEMSA_EXIT_OFFSET };
	return p;
}
