// General host services: locks, semaphores, printing, time, memory.
#pragma once
#include <ostri/types.h>

// Lays out the lock records that modules embed in their own data and declares the host functions
// that work on them, along with printing, delay, random, checksum and string services. Module code
// passes a lock's address to the host and leaves the fields to it.
struct rw_semaphore {
	long count;
	void *owner;
};

struct spinlock_t {
	u32 locked;
	u32 owner_cpu;
};

struct mutex {
	long owner;
	u32 wait_count;
	u32 magic;
};

// Empty, yet each object still has its own address in C++, so a key can be told apart by its
// pointer.
struct lock_class_key {};

extern "C" {
extern rw_semaphore pernet_ops_rwsem;
extern unsigned long volatile jiffies;
void down_write(rw_semaphore *sem);
void up_write(rw_semaphore *sem);
void _raw_spin_lock(spinlock_t *lock);
void _raw_spin_unlock(spinlock_t *lock);
// The returned flags must go back to the matching _raw_spin_unlock_irqrestore, so that nested use
// does not enable interrupts too early.
unsigned long _raw_spin_lock_irqsave(spinlock_t *lock);
void _raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
void _raw_spin_lock_irq(spinlock_t *lock);
void _raw_spin_unlock_irq(spinlock_t *lock);
void __mutex_init(mutex *lock, const char *name, lock_class_key *key);
void mutex_lock(mutex *lock);
void mutex_unlock(mutex *lock);
int _printk(const char *fmt, ...);
void __const_udelay(unsigned long xloops);
void get_random_bytes(void *buf, size_t_k len);
u32 crc32_le(u32 crc, const unsigned char *p, size_t_k len);
extern const u8 byte_rev_table[256];
void __stack_chk_fail(void);
long sized_strscpy(char *dest, const char *src, size_t_k count);
#ifdef OSTRI_MODULE
// The host's C library declares these for itself.
int sprintf(char *buf, const char *fmt, ...);
int sscanf(const char *buf, const char *fmt, ...);
size_t_k strnlen(const char *s, size_t_k count);
#endif
}
