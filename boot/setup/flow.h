// The setup's flow from its entry to the jump into protected mode.
#pragma once

#include <boot/types.h>

extern "C" {

__noreturn void setup_main(void);
__noreturn void setup_go_protected(void);
__noreturn void setup_die(void);
void setup_heap_init(void);
void setup_enter_protected_mode(u32 entry, u32 boot_params_linear) __noreturn;
void setup_call_realmode_hook(u32 far_ptr);
void setup_old_cmdline(void);
void setup_copy_header(void);
u32 setup_stack_pointer(void);

} /* extern "C" */
