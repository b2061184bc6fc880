// The host build the loader checks modules against.
#include "modhost_profile.h"

#include <ostri/module_abi.h>

// Holds the one build profile that modules are checked against, falling back to the host's own
// version string and exports when none is selected.
static const modhost_profile *active = nullptr;

void modhost_use_profile(const modhost_profile *profile) { active = profile; }

const modhost_profile &modhost_active_profile()
{
	static const modhost_profile kernel_proper = { VERMAGIC_STRING, host_exports, host_export_count,
						       MODULE_RECORD_EXIT };
	return active ? *active : kernel_proper;
}
