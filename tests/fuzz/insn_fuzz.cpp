// libFuzzer target for the instruction decoder: any bytes, both modes.  The
// decoder must decode or refuse, stay inside its buffer and its 15 bytes, and
// report a length that is the sum of the fields it read.  An independent
// judge: whatever Zydis decodes, the decoder must decode alike (length and
// field sizes), unless a listed rule of the differential test covers it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot/insn.h"
#include "zydis_oracle.h"

namespace {

void check(bool ok)
{
	if (!ok)
		__builtin_trap();
}

int field_sum(const insn &in)
{
	return in.emulate_prefix_size + in.prefixes.nbytes + in.rex_prefix.nbytes + in.vex_prefix.nbytes +
	       in.opcode.nbytes + in.modrm.nbytes + in.sib.nbytes + in.displacement.nbytes + in.immediate1.nbytes +
	       in.immediate2.nbytes;
}

// Decodes from an exact-size heap copy so any read past it is an ASan error.
int decode_copy(insn *in, const uint8_t *data, size_t n, size_t claimed, insn_mode mode)
{
	uint8_t *buf = (uint8_t *)malloc(n ? n : 1);
	if (n)
		memcpy(buf, data, n);
	int rc = insn_decode(in, buf, (int)claimed, mode);
	if (rc == 0) {
		// Every stage is done: asking again changes nothing.
		insn copy = *in;
		check(insn_get_prefixes(in) == 0 && insn_get_opcode(in) == 0 && insn_get_modrm(in) == 0 &&
		      insn_get_sib(in) == 0 && insn_get_displacement(in) == 0 && insn_get_immediate(in) == 0 &&
		      insn_get_length(in) == 0);
		check(memcmp(&copy, in, sizeof(copy)) == 0);
		insn_rip_relative(in);
		check(memcmp(&copy, in, sizeof(copy)) == 0);
	}
	// Pointers into the copy must not be used after this.
	in->kaddr = in->end_kaddr = in->next_byte = nullptr;
	free(buf);
	return rc;
}

void run(const uint8_t *data, size_t size, insn_mode mode)
{
	insn in;
	size_t n = size < 64 ? size : 64;
	int rc = decode_copy(&in, data, n, n, mode);
	check(rc == 0 || rc == INSN_ENODATA || rc == INSN_EINVAL);
	if (rc == INSN_EINVAL)
		check(in.attr == 0);
	if (rc)
		return;
	size_t limit = n < 15 ? n : 15;
	check(in.length >= 1 && in.length <= limit);
	check(field_sum(in) == in.length);
	check(in.opnd_bytes == 2 || in.opnd_bytes == 4 || in.opnd_bytes == 8);
	check(in.addr_bytes == 2 || in.addr_bytes == 4 || in.addr_bytes == 8);
	check(in.prefixes.nbytes <= 14 && in.opcode.nbytes >= 1 && in.opcode.nbytes <= 3);

	// Only the first 15 bytes may be read, whatever length is claimed: the
	// copy holds exactly the instruction's bytes and the rest of the 15.
	insn again;
	if (n > 15) {
		check(decode_copy(&again, data, 15, n, mode) == 0);
		check(again.length == in.length && again.attr == in.attr);
	}
	// The instruction alone decodes the same; one byte less runs out.
	check(decode_copy(&again, data, in.length, in.length, mode) == 0);
	check(again.length == in.length && again.attr == in.attr && again.opnd_bytes == in.opnd_bytes);
	check(decode_copy(&again, data, in.length - 1, in.length - 1, mode) == INSN_ENODATA);
}

void agree_with_zydis(const uint8_t *data, size_t size, bool x64)
{
	static const zydis_oracle::Oracle oracle;
	const int n = size < 15 ? (int)size : 15;
	zydis_oracle::Result z;
	zydis_oracle::Ours o{};
	std::string what = zydis_oracle::difference(oracle, data, n, x64, &z, &o);
	if (what.empty() || zydis_oracle::listed_rule(data, n, x64, z))
		return;
	fprintf(stderr, "%d-bit: decoder and Zydis differ (%s):", x64 ? 64 : 32, what.c_str());
	for (int i = 0; i < n; i++)
		fprintf(stderr, " %02x", data[i]);
	fprintf(stderr, "\n  zydis %s len %d modrm %d sib %d disp %d imm %d\n  ours rc %d len %d modrm %d sib %d disp %d imm %d\n",
		z.mnemonic, z.len, z.modrm, z.sib, z.disp, z.imm, o.rc, o.r.len, o.r.modrm, o.r.sib, o.r.disp,
		o.r.imm);
	__builtin_trap();
}

struct Init {
	Init() { inat_init_tables(); }
} init;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	run(data, size, INSN_MODE_64);
	run(data, size, INSN_MODE_32);
	agree_with_zydis(data, size, true);
	agree_with_zydis(data, size, false);
	return 0;
}
