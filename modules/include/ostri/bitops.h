// Atomic bit operations.  Every lock prefix is listed in .smp_locks so the
// host can patch it on a single processor.
#pragma once

// Changes single bits in an array of 64-bit words with one locked instruction each, so updates
// from other processors are not lost. The test_and forms also return the bit's old value, while
// test_bit is a plain unlocked read.
#define LOCK_PREFIX                         \
	"\n671:\n"                          \
	"\t.pushsection .smp_locks,\"a\"\n" \
	"\t.balign 4\n"                     \
	"\t.long 671b - .\n"                \
	"\t.popsection\n"                   \
	"\tlock "

static inline void set_bit(long nr, volatile unsigned long *addr)
{
	// A bit number in a register may reach past the first word: 70 changes bit 6 of addr[1]. The
	// operand names only *addr, so the memory clobber covers the rest.
	asm volatile(LOCK_PREFIX "btsq %1, %0"
		     : "+m"(*addr)
		     : "Ir"(nr)
		     : "memory");
}

static inline void clear_bit(long nr, volatile unsigned long *addr)
{
	asm volatile(LOCK_PREFIX "btrq %1, %0"
		     : "+m"(*addr)
		     : "Ir"(nr)
		     : "memory");
}

static inline bool test_and_set_bit(long nr, volatile unsigned long *addr)
{
	bool old;
	// The instruction leaves the bit's previous value in the carry flag, which =@ccc stores in
	// old.
	asm volatile(LOCK_PREFIX "btsq %2, %0"
		     : "+m"(*addr), "=@ccc"(old)
		     : "Ir"(nr)
		     : "memory");
	return old;
}

static inline bool test_and_clear_bit(long nr, volatile unsigned long *addr)
{
	bool old;
	asm volatile(LOCK_PREFIX "btrq %2, %0"
		     : "+m"(*addr), "=@ccc"(old)
		     : "Ir"(nr)
		     : "memory");
	return old;
}

static inline bool test_bit(long nr, const volatile unsigned long *addr)
{
	return (addr[nr / 64] >> (nr % 64)) & 1;
}
