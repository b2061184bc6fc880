// An SSE instruction: the boot stage runs with SSE disabled.
extern "C" void bad_sse(void) { asm volatile("xorps %xmm0, %xmm0"); }
