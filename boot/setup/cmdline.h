// Command-line lookups of the setup (below 1 MiB, through FS).
#pragma once

#include <boot/types.h>

extern "C" {

int cmdline_scan_option_value(u32 cmdline_ptr, const char *option, char *buffer, int bufsize);
int cmdline_scan_option_bool(u32 cmdline_ptr, const char *option);
int cmdline_get_option(const char *option, char *buffer, int bufsize);
int cmdline_has_option(const char *option);

} /* extern "C" */
