// What every module's source includes: section placement, module
// information strings, parameters, exports and the entry points.
#pragma once
#include <ostri/types.h>
#include <ostri/module_abi.h>

#define __section(s) __attribute__((section(s)))
#define __used __attribute__((used))
#define __cold __attribute__((cold))
#define notrace __attribute__((no_instrument_function))
#define __init __section(".init.text") __cold
#define __exit __section(".exit.text") __cold notrace
#define __read_mostly __section(".data..read_mostly")
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#define __OSTRI_CAT2(a, b) a##b
#define __OSTRI_CAT(a, b) __OSTRI_CAT2(a, b)
#define __UNIQUE_ID(prefix) __OSTRI_CAT(__UNIQUE_ID_##prefix, __COUNTER__)

extern "C" {
extern module __this_module;
extern const kernel_param_ops param_ops_int;
}
#define THIS_MODULE (&__this_module)

// One "key=value" string in .modinfo; -fno-toplevel-reorder keeps the
// source order.
#define MODULE_INFO(tag, info)                                            \
	static const char __UNIQUE_ID(tag)[] __used __section(".modinfo") \
		__attribute__((aligned(1))) = #tag "=" info
#define MODULE_LICENSE(l) MODULE_INFO(license, l)
#define MODULE_DESCRIPTION(d) MODULE_INFO(description, d)
#define MODULE_AUTHOR(a) MODULE_INFO(author, a)
#define MODULE_ALIAS(a) MODULE_INFO(alias, a)
#define MODULE_PARM_DESC(name, desc) MODULE_INFO(parm, #name ":" desc)

// The type string goes to .modinfo after any description given before it.
#define module_param(name, type, perm)                                       \
	MODULE_INFO(parmtype, #name ":" #type);                              \
	static const char __param_str_##name[] = #name;                      \
	static const kernel_param __param_##name __used __section("__param") \
		__attribute__((aligned(8))) = { __param_str_##name, THIS_MODULE, &param_ops_##type, (u16)(perm), -1, 0, { (void *)&name } }

// Entry points: the global names the host calls through the module record
// are aliases of the module's own local functions; .init.data/.exit.data
// hold a pointer to each so they stay referenced.
#define module_init(fn)                                                         \
	extern "C" int init_module(void) __attribute__((alias(#fn), copy(fn))); \
	static int (*__initptr_##fn)(void) __used __section(".init.data")       \
		__attribute__((aligned(8))) = init_module
#define module_exit(fn)                                                             \
	extern "C" void cleanup_module(void) __attribute__((alias(#fn), copy(fn))); \
	static void (*__exitptr_##fn)(void) __used __section(".exit.data")          \
		__attribute__((aligned(8))) = cleanup_module

// Export record: sorted into __ksymtab by the final link (the section name
// carries the symbol name); the name and its empty namespace go to
// __ksymtab_strings in declaration order.  The checksum table is added by
// the module post-processor from the module's export list.
#define EXPORT_SYMBOL(sym)                                       \
	asm(".section \"___ksymtab+" #sym "\",\"a\"\n"           \
	    "\t.balign 4\n"                                      \
	    "__ksymtab_" #sym ":\n"                              \
	    "\t.long " #sym " - .\n"                             \
	    "\t.long __kstrtab_" #sym " - .\n"                   \
	    "\t.long __kstrtabns_" #sym " - .\n"                 \
	    "\t.previous\n"                                      \
	    "\t.section __ksymtab_strings,\"aMS\",@progbits,1\n" \
	    "__kstrtab_" #sym ":\n"                              \
	    "\t.asciz \"" #sym "\"\n"                            \
	    "__kstrtabns_" #sym ":\n"                            \
	    "\t.asciz \"\"\n"                                    \
	    "\t.previous\n")
#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)

// Yield point through the host's static-call trampoline; the site is listed
// in .static_call_sites so the host can retarget it.
#define __STATIC_CALL_SITE(tramp)                                                           \
	do {                                                                                \
		register unsigned long __sp asm("rsp");                                     \
		asm volatile("1:\tcall " #tramp "\n"                                        \
			     "\t.pushsection .static_call_sites,\"aw\"\n"                   \
			     "\t.balign 4\n"                                                \
			     "\t.long 1b - .\n"                                             \
			     "\t.long " #tramp " - .\n"                                     \
			     "\t.popsection\n"                                              \
			     : "+r"(__sp)                                                   \
			     :                                                              \
			     : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", \
			       "memory", "cc");                                             \
	} while (0)
#define cond_resched() __STATIC_CALL_SITE(__SCT__cond_resched)
