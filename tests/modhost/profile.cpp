// The host build the loader checks modules against.
#include "modhost_profile.h"

#include <ostri/module_abi.h>

static const modhost_profile kernel_proper = {VERMAGIC_STRING, host_exports, 0, MODULE_RECORD_EXIT};
static const modhost_profile* active = nullptr;

void modhost_use_profile(const modhost_profile* profile) { active = profile; }

const modhost_profile& modhost_active_profile() {
  static modhost_profile own;
  if (active) return *active;
  // host_export_count is not a constant expression here.
  own = kernel_proper;
  own.export_count = host_export_count;
  return own;
}
