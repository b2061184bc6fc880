// Test module that needs modtest_exp: imports one function and one
// variable from it and calls through a function pointer (indirect-call
// thunk), recording what it saw; a helper comes from its second source.
#include <ostri/module.h>

extern "C" {

int modtest_zeta(int x);
int needy_twice(int x);
int MODTEST_Upper(void);
extern int modtest_alpha_value;

int needy_result;
int needy_indirect;
int needy_exit_ran;
static int needy_fail;
static int (*volatile needy_fn)(void) = MODTEST_Upper;

static int __init modtest_needy_init(void)
{
	if (needy_fail) return -EBUSY;
	needy_result = needy_twice(modtest_zeta(modtest_alpha_value));
	needy_indirect = needy_fn();
	return 0;
}

static void __exit modtest_needy_exit(void) { needy_exit_ran = 1; }

module_init(modtest_needy_init);
module_exit(modtest_needy_exit);

} // extern "C"

MODULE_LICENSE("GPL");
MODULE_PARM_DESC(needy_fail, "Fail init with -EBUSY");
module_param(needy_fail, int, 0);
