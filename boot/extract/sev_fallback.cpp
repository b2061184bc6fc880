// What the boot stage sees of the #VC handlers when no SEV-ES is active.
// Weak: the confidential-guest code replaces each of them.
#include <boot/idt.h>

extern "C" {
}
