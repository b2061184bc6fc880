#include <boot/low.h>
#ifdef PLANT_INCLUDE
#include <boot/high.h>
#endif
#ifdef PLANT_CALL
// Declared by hand: no include path stops this, only the symbol check.
extern "C" int high_value(void);
#endif

extern "C" int low_value(void)
{
#ifdef PLANT_CALL
	return high_value() + 1;
#else
	return 1;
#endif
}
