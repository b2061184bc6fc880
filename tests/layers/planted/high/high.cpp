#include <boot/high.h>
#include <boot/low.h>

extern "C" int high_value(void) { return low_value() + 1; }

#ifdef PLANT_DEFINE
// A second definition of the lower component's symbol: the objects are not
// linked into one program, so only the symbol check sees it.
extern "C" int low_value(void) { return 2; }
#endif
