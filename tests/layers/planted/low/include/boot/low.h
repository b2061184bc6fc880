/*
 * Declares low_value, which high_value calls and adds one to.
 */
#pragma once
extern "C" int low_value(void);
