// Test module with exports declared out of name order, so the sorted
// export table and the declaration-ordered name table can be told apart.
#include <ostri/module.h>

extern "C" {

int modtest_zeta(int x) { return x * 3; }
int MODTEST_Upper(void) { return 7; }
int __modtest_under(void) { return 11; }
int modtest_alpha_value = 42;

static int __init modtest_exp_init(void) { return 0; }
static void __exit modtest_exp_exit(void) {}

module_init(modtest_exp_init);
module_exit(modtest_exp_exit);

} // extern "C"

EXPORT_SYMBOL(modtest_zeta);
EXPORT_SYMBOL(MODTEST_Upper);
EXPORT_SYMBOL(__modtest_under);
EXPORT_SYMBOL(modtest_alpha_value);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Export table test module");
