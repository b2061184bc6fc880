// CPUID answers of an SNP guest from the copy of the firmware's CPUID table;
// only per-processor identifiers come from the hypervisor, and the XSAVE
// sizes are derived here.
#include <arch/x86/cr.h>
#include <boot/sev.h>
#include <boot/sev_hw.h>

// Answers a CPUID query by looking the leaf up in cpuid_table_snapshot and then correcting the
// fields that depend on the current processor or its control registers. snp_cpuid drives this:
// lookup first, then a fix-up per leaf, which may call hv_cpuid or compute the XSAVE size. The
// snapshot and the three range limits must be filled in beforehand, and an empty table makes every
// query fail with -95.
#define CR4_OSXSAVE (1ull << 18)
#define CR4_PKE (1ull << 22)

extern "C" {

__section(".data.cpuid_table_snapshot") struct snp_cpuid_table cpuid_table_snapshot = {};
__section(".data.cpuid_max_std_leaf") u32 cpuid_max_std_leaf = 0;
__section(".data.cpuid_max_hyp_leaf") u32 cpuid_max_hyp_leaf = 0;
__section(".data.cpuid_max_ext_leaf") u32 cpuid_max_ext_leaf = 0;

static bool snp_cpuid_indexed(u32 fn)
{
	if (fn >= 4 && fn <= 31)
		return (0xe195a890u >> fn) & 1;
	return fn == 0x8000001d;
}

static u32 table_count(void)
{
	u32 n = cpuid_table_snapshot.count;
	// Clamped so that loops over the table stay inside fn[] whatever the count says.
	return n > SNP_CPUID_COUNT_MAX ? SNP_CPUID_COUNT_MAX : n;
}

static bool snp_cpuid_lookup(struct cpuid_leaf *leaf)
{
	for (u32 i = 0; i < table_count(); i++) {
		const struct snp_cpuid_fn *e = &cpuid_table_snapshot.fn[i];
		if (e->eax_in != leaf->fn)
			continue;
		if (snp_cpuid_indexed(leaf->fn) && e->ecx_in != leaf->subfn)
			continue;
		// Of the size subfunctions only the base entries (legacy state, no
		// supervisor state) describe the plain XSAVE area.
		if (e->eax_in == 0xd && (e->ecx_in == 0 || e->ecx_in == 1) &&
		    ((e->xcr0_in & ~2ull) != 1 || e->xss_in != 0))
			continue;
		leaf->eax = e->eax;
		leaf->ebx = e->ebx;
		leaf->ecx = e->ecx;
		leaf->edx = e->edx;
		return true;
	}
	return false;
}

static bool in_table_range(u32 fn)
{
	return fn <= cpuid_max_std_leaf || (fn >= 0x40000000 && fn <= cpuid_max_hyp_leaf) ||
	       (fn >= 0x80000000 && fn <= cpuid_max_ext_leaf);
}

static int snp_cpuid_xsave_size(u32 subfn, u32 eax, u32 *size_out)
{
	u64 xfeatures = (read_cr4() & CR4_OSXSAVE) ? sev_xgetbv(0) : 1;
	if (subfn == 1) {
		if (eax & (1u << 3))
			xfeatures |= sev_rdmsr(MSR_IA32_XSS);
		// Subfunction 1 reports the compacted size, which has no meaning without XSAVEC (bit 1) or
		// XSAVES (bit 3).
		if (!(eax & ((1u << 1) | (1u << 3))))
			return -22;
	}
	// 0x240 covers the legacy area and the XSAVE header. A component with size 0x100 at offset
	// 0x240 gives 0x340 either way: the compacted form adds sizes, the standard form takes the
	// furthest end.
	u64 size = 0x240, found = 0;
	for (u32 i = 0; i < table_count(); i++) {
		const struct snp_cpuid_fn *e = &cpuid_table_snapshot.fn[i];
		if (e->eax_in != 0xd || e->ecx_in < 2 || e->ecx_in > 63)
			continue;
		u64 bit = 1ull << e->ecx_in;
		if (!(xfeatures & bit) || (found & bit))
			continue;
		found |= bit;
		if (subfn == 1)
			size += e->eax;
		else if ((u64)e->eax + e->ebx > size)
			size = (u64)e->eax + e->ebx;
	}
	// Every enabled feature above bits 0 and 1 needs a table entry, otherwise the size would come
	// out too small.
	if (found != (xfeatures & ~3ull) || !size)
		return -22;
	*size_out = (u32)size;
	return 0;
}

int snp_cpuid(struct ghcb *ghcb, struct es_em_ctxt *ctxt, struct cpuid_leaf *leaf)
{
	if (!cpuid_table_snapshot.count)
		return -95;

	if (!snp_cpuid_lookup(leaf)) {
		leaf->eax = leaf->ebx = leaf->ecx = leaf->edx = 0;
		// An absent leaf reads as zeros, but one inside the table's ranges still goes through the
		// fix-ups below.
		if (!in_table_range(leaf->fn))
			return 0;
	}

	struct cpuid_leaf hv = {};
	hv.fn = leaf->fn;
	hv.subfn = leaf->subfn;
	switch (leaf->fn) {
	case 0x1:
		hv_cpuid(ghcb, ctxt, &hv);
		// Only the initial APIC ID (EBX bits 31:24) and the APIC-enabled bit (EDX bit 9) are taken
		// from the hypervisor.
		leaf->ebx = (leaf->ebx & 0x00ffffffu) | (hv.ebx & 0xff000000u);
		leaf->edx = (leaf->edx & ~(1u << 9)) | (hv.edx & (1u << 9));
		if (read_cr4() & CR4_OSXSAVE)
			leaf->ecx |= 1u << 27;
		break;
	case 0x7:
		leaf->ecx &= ~(1u << 4);
		if (read_cr4() & CR4_PKE)
			leaf->ecx |= 1u << 4;
		break;
	case 0xb:
		// EDX holds the x2APIC ID whatever the subfunction, and the MSR path accepts only
		// subfunction 0 here.
		hv.subfn = 0;
		hv_cpuid(ghcb, ctxt, &hv);
		leaf->edx = hv.edx;
		break;
	case 0xd: {
		if (leaf->subfn != 0 && leaf->subfn != 1)
			break;
		u32 size;
		if (snp_cpuid_xsave_size(leaf->subfn, leaf->eax, &size))
			return -22;
		leaf->ebx = size;
		break;
	}
	case 0x8000001e:
		hv_cpuid(ghcb, ctxt, &hv);
		leaf->eax = hv.eax;
		leaf->ebx = (leaf->ebx & ~0xffu) | (hv.ebx & 0xff);
		leaf->ecx = (leaf->ecx & ~0xffu) | (hv.ecx & 0xff);
		break;
	default:
		break;
	}
	return 0;
}
}
