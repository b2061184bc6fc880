/*
 * Declares high_value with C linkage, so its symbol stays unmangled.
 */
#pragma once
extern "C" int high_value(void);
