// Every declaration of the 16-bit real-mode setup, for the files that use
// most of them; each concept has its own header.
//
// The setup runs in one real-mode segment: every pointer is an offset in it
// (DS = ES = SS = CS) unless a segment is named.  It is linked on its own and
// shares nothing with the boot stage.  Hardware access (segment registers,
// far memory, ports, CPUID, MSRs) goes through accessors (boot/arch/x86 and
// port_io.h) so that the logic can be compiled for the host and driven by a
// scripted machine.
#pragma once

#include <arch/x86/processor.h>
#include <arch/x86/realmode.h>

#include "bios.h"
#include "cmdline.h"
#include "console.h"
#include "cpu_check.h"
#include "flow.h"
#include "libc.h"
#include "port_io.h"
#include "probes.h"
#include "segment.h"
