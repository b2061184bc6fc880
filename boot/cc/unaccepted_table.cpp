// The unaccepted-memory table as both paths use it: the one pointer to the
// table in use (the UEFI stub creates the table, the boot-protocol path finds
// an earlier stage's), its bitmap routines, and the acceptance of a range on
// demand before the extractor claims it.
#include <boot/unaccepted.h>

extern "C" {

struct efi_unaccepted_memory *unaccepted_memory_table;

static u64 load_word(const u8 *bitmap, u64 w)
{
	u64 v;
	__builtin_memcpy(&v, bitmap + w * 8, 8);
	return v;
}

static void store_word(u8 *bitmap, u64 w, u64 v) { __builtin_memcpy(bitmap + w * 8, &v, 8); }

// Words touched are only those holding bits of the run, so no byte past the
// run's last byte is read or written unless it shares its word with it.
// A run is edited byte-wise at its ragged ends and word-wise in between.
static void bitmap_update(u8 *bitmap, u32 first, u32 count, bool set)
{
	u64 n = first, end = (u64)first + count;
	while (n < end && (n % 64)) {
		u8 bit = (u8)(1u << (n % 8));
		bitmap[n / 8] = set ? bitmap[n / 8] | bit : bitmap[n / 8] & ~bit;
		n++;
	}
	for (; n + 64 <= end; n += 64)
		store_word(bitmap, n / 64, set ? ~0ull : 0);
	for (; n < end; n++) {
		u8 bit = (u8)(1u << (n % 8));
		bitmap[n / 8] = set ? bitmap[n / 8] | bit : bitmap[n / 8] & ~bit;
	}
}

void bitmap_set_bits(u8 *bitmap, u32 first, u32 count) { bitmap_update(bitmap, first, count, true); }
void bitmap_clear_bits(u8 *bitmap, u32 first, u32 count) { bitmap_update(bitmap, first, count, false); }

static u64 bitmap_find(const u8 *bitmap, u64 limit, u64 from, bool want_set)
{
	if (from >= limit)
		return limit;
	u64 n = from;
	// Byte-wise up to a word boundary, then whole words, then the tail,
	// never touching a byte that holds no bit below limit.
	while (n < limit && (n % 64)) {
		if (((bitmap[n / 8] >> (n % 8)) & 1) == want_set)
			return n;
		n++;
	}
	for (; n + 64 <= limit; n += 64) {
		u64 w = load_word(bitmap, n / 64);
		if (!want_set)
			w = ~w;
		if (w)
			return n + __builtin_ctzll(w);
	}
	for (; n < limit; n++)
		if (((bitmap[n / 8] >> (n % 8)) & 1) == want_set)
			return n;
	return limit;
}

u64 bitmap_find_next_set(const u8 *bitmap, u64 limit, u64 from)
{
	return bitmap_find(bitmap, limit, from, true);
}

u64 bitmap_find_next_clear(const u8 *bitmap, u64 limit, u64 from)
{
	return bitmap_find(bitmap, limit, from, false);
}

void accept_memory_range(u64 start, u64 end)
{
	struct efi_unaccepted_memory *t = unaccepted_memory_table;
	if (!t || end < t->phys_base)
		return;
	u64 unit = t->unit_size;
	if (start < t->phys_base)
		start = t->phys_base;
	u64 span = end - t->phys_base, coverage = unaccepted_table_coverage(t);
	if (span > coverage)
		span = coverage;
	u64 first = (start - t->phys_base) / unit;
	u64 limit = (span + unit - 1) / unit;

	while (first < limit) {
		u64 b = bitmap_find_next_set(t->bitmap, limit, first);
		if (b >= limit)
			break;
		u64 e = bitmap_find_next_clear(t->bitmap, limit, b + 1);
		platform_accept_memory(t->phys_base + b * unit, t->phys_base + e * unit);
		bitmap_clear_bits(t->bitmap, (u32)b, (u32)(e - b));
		first = e + 1;
	}
}
}
