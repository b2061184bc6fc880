#include <boot/high.h>
#include <boot/low.h>

extern "C" int high_value(void) { return low_value() + 1; }
