// The boot_params page the stage runs on, set once by its main routine: the
// scanners, the console and the firmware-table code read through it.
#include <boot/bootparam.h>

extern "C" {
struct boot_params *current_boot_params;
}
