// Test module with dynamic-debug sites (jump table) and atomic bit
// operations (lock prefixes listed in .smp_locks).
#define OSTRI_DYNDBG_FILE "tests/modules/dbg/modtest_dbg"
#include <ostri/module.h>
#include <ostri/dynamic_debug.h>
#include <ostri/netdevice.h>

extern "C" {

unsigned long dbg_state;

void dbg_run(net_device *dev, int v)
{
	netdev_dbg_line(123, dev, "value %d\n", v);
	if (v)
		set_bit(0, &dbg_state);
	else
		clear_bit(0, &dbg_state);
	netdev_dbg_line(456, dev, "state %lu\n", dbg_state);
}

bool dbg_test_and_set(long nr) { return test_and_set_bit(nr, &dbg_state); }
bool dbg_test_and_clear(long nr) { return test_and_clear_bit(nr, &dbg_state); }

static int __init modtest_dbg_init(void) { return 0; }
static void __exit modtest_dbg_exit(void) {}

module_init(modtest_dbg_init);
module_exit(modtest_dbg_exit);

} // extern "C"

MODULE_LICENSE("GPL");
