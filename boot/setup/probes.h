// What the setup asks the BIOS and the hardware: memory map, disks, A20,
// video, keyboard, speed-step and long-mode support.
#pragma once

#include <boot/bootparam.h>
#include <boot/types.h>

extern "C" {

extern struct boot_e820_entry e820_scratch_entry;
void setup_detect_memory(void);
void setup_query_edd(void);
int enable_a20_line(void);
u32 a20_wraparound_test(u32 iterations);
int kbc_wait_empty(void);
void setup_set_video(void);
void setup_keyboard_init(void);
void setup_query_ist(void);
void setup_announce_long_mode(void);

} /* extern "C" */
