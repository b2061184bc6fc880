// Second source of modtest_needy: a module built from more than one file.
#include <ostri/module.h>

extern "C" int needy_twice(int x) { return 2 * x; }
