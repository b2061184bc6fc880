// The kernel proper's relocation for its chosen virtual address: the
// backward pass over the relocation table at the end of the decompressed
// payload.  The boot stage's own move to its run address is the copy in
// head.S's long_mode_entry; it needs no fix-ups.
#include <boot/extract.h>
#include <boot/console.h>
#include <boot/image_contract.h>

namespace {

// An entry, sign-extended, is the field's link-time virtual address: adding
// this (0x7f000000) makes it an offset from the output start.
constexpr u64 VIRT_TO_OFFSET = 0 - (KERNEL_VIRT_BASE + KERNEL_LINK_ADDRESS);

// Relocated fields need not be aligned.
typedef u32 __attribute__((may_alias, aligned(1))) unaligned_u32;
typedef u64 __attribute__((may_alias, aligned(1))) unaligned_u64;

inline u32 rd32(u64 a) { return *reinterpret_cast<const unaligned_u32 *>(a); }
inline u64 rd64(u64 a) { return *reinterpret_cast<const unaligned_u64 *>(a); }
inline void wr32(u64 a, u32 v) { *reinterpret_cast<unaligned_u32 *>(a) = v; }
inline void wr64(u64 a, u64 v) { *reinterpret_cast<unaligned_u64 *>(a) = v; }

// Walks one group backwards from cursor; returns the cursor at its 0 entry.
template <typename Apply>
u64 relocate_group(u64 cursor, u64 output, u64 limit, const char *message, Apply apply)
{
	const u64 base = output + VIRT_TO_OFFSET;
	for (;;) {
		s32 entry = (s32)rd32(cursor);
		if (entry == 0)
			return cursor;
		u64 target = base + (u64)(s64)entry;
		if (target < output || target > limit)
			boot_fatal_error(message);
		apply(target);
		cursor -= 4;
	}
}

} // namespace

extern "C" void handle_relocations(u64 output, u64 table_end, u64 delta)
{
	const u64 limit = output + kernel_relocation_limit;
	const u32 d32 = (u32)delta;
	u64 cursor = output + table_end - 4;
	cursor = relocate_group(cursor, output, limit, "32-bit relocation outside of kernel!\n",
				[d32](u64 t) { wr32(t, rd32(t) + d32); });
	cursor -= 4;
	cursor = relocate_group(cursor, output, limit, "inverse 32-bit relocation outside of kernel!\n",
				[d32](u64 t) { wr32(t, rd32(t) - d32); });
	cursor -= 4;
	relocate_group(cursor, output, limit, "64-bit relocation outside of kernel!\n",
		       [delta](u64 t) { wr64(t, rd64(t) + delta); });
}
