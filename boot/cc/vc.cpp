// #VC handlers of the 64-bit boot stage.  Stage 1 (no GHCB yet) answers
// CPUID from the SNP CPUID table or through the GHCB MSR protocol; stage 2
// decodes the faulting instruction and emulates CPUID, port I/O, RDTSC and
// RDTSCP through the GHCB page.  Every refusal terminates the guest: there
// is nobody to report to, and printing would raise #VC itself.
#include <arch/x86/cr.h>
#include <boot/insn.h>
#include <boot/sev.h>
#include <boot/sev_hw.h>

#define CR4_OSXSAVE (1ull << 18)
#define X86_EFLAGS_DF (1ull << 10)

// IOIO information word (sw_exit_info_1 of the IOIO exit).
#define IOIO_TYPE_IN (1u << 0)
#define IOIO_TYPE_STR (1u << 2)
#define IOIO_REP (1u << 3)
#define IOIO_DATA_8 (1u << 4)
#define IOIO_DATA_16 (1u << 5)
#define IOIO_DATA_32 (1u << 6)
#define IOIO_ADDR_16 (1u << 7)
#define IOIO_ADDR_32 (1u << 8)
#define IOIO_ADDR_64 (1u << 9)
#define IOIO_SEG_DS (3u << 10)
#define IOIO_PORT_SHIFT 16

#define EXIT_EXCP_FIRST 0x40
#define EXIT_EXCP_LAST 0x5f

extern "C" {

static __noreturn void vc_terminate(void)
{
	sev_es_terminate(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ);
}

// The two answers the boot stage relies on to find the C-bit: a table or a
// hypervisor that denies them is not to be believed.
static bool cpuid_answer_plausible(const struct cpuid_leaf *leaf)
{
	if (leaf->fn == 0x80000000 && leaf->eax < 0x8000001f)
		return false;
	if (leaf->fn == 0x8000001f && !(leaf->eax & 2))
		return false;
	return true;
}

void do_vc_no_ghcb(struct pt_regs *regs, u64 exit_code)
{
	const u8 *ip = (const u8 *)regs->ip;
	if (exit_code != SVM_EXIT_CPUID || ip[0] != 0x0f || ip[1] != 0xa2)
		vc_terminate();

	struct cpuid_leaf leaf = {};
	leaf.fn = (u32)regs->ax;
	leaf.subfn = (u32)regs->cx;
	int rc = snp_cpuid(nullptr, nullptr, &leaf);
	if (rc == -95) {
		if (__sev_cpuid_hv_msr(&leaf))
			vc_terminate();
	} else if (rc) {
		vc_terminate();
	}

	regs->ax = leaf.eax;
	regs->bx = leaf.ebx;
	regs->cx = leaf.ecx;
	regs->dx = leaf.edx;
	if (!cpuid_answer_plausible(&leaf))
		vc_terminate();
	regs->ip += 2;
}

static bool opcode_is(const struct insn *insn, u8 b0, u8 b1)
{
	return insn->opcode.nbytes == 2 && insn->opcode.bytes[0] == b0 && insn->opcode.bytes[1] == b1;
}

static enum es_result vc_handle_cpuid(struct ghcb *ghcb, struct es_em_ctxt *ctxt)
{
	struct pt_regs *regs = ctxt->regs;
	if (!opcode_is(&ctxt->insn, 0x0f, 0xa2))
		return ES_UNSUPPORTED;

	u64 cr4 = read_cr4();
	struct cpuid_leaf leaf = {};
	leaf.fn = (u32)regs->ax;
	leaf.subfn = (u32)regs->cx;
	int rc = snp_cpuid(ghcb, ctxt, &leaf);
	if (rc == 0) {
		regs->ax = leaf.eax;
		regs->bx = leaf.ebx;
		regs->cx = leaf.ecx;
		regs->dx = leaf.edx;
		return ES_OK;
	}
	if (rc != -95)
		return ES_UNSUPPORTED;

	ghcb_set(ghcb, rax, regs->ax);
	ghcb_set(ghcb, rcx, regs->cx);
	ghcb_set(ghcb, xcr0, (cr4 & CR4_OSXSAVE) ? sev_xgetbv(0) : 1);
	enum es_result ret = sev_es_ghcb_hv_call(ghcb, ctxt, SVM_EXIT_CPUID, 0, 0);
	if (ret != ES_OK)
		return ret;
	if (!ghcb_valid(ghcb, rax) || !ghcb_valid(ghcb, rbx) || !ghcb_valid(ghcb, rcx) ||
	    !ghcb_valid(ghcb, rdx))
		return ES_VMM_ERROR;
	regs->ax = ghcb->save.rax;
	regs->bx = ghcb->save.rbx;
	regs->cx = ghcb->save.rcx;
	regs->dx = ghcb->save.rdx;
	return ES_OK;
}

static enum es_result vc_handle_rdtsc(struct ghcb *ghcb, struct es_em_ctxt *ctxt, u64 exit_code)
{
	struct pt_regs *regs = ctxt->regs;
	bool rdtscp = exit_code == SVM_EXIT_RDTSCP;
	if (rdtscp) {
		if (!opcode_is(&ctxt->insn, 0x0f, 0x01) || !ctxt->insn.modrm.got ||
		    ctxt->insn.modrm.nbytes != 1 || ctxt->insn.modrm.bytes[0] != 0xf9)
			return ES_UNSUPPORTED;
	} else if (!opcode_is(&ctxt->insn, 0x0f, 0x31)) {
		return ES_UNSUPPORTED;
	}

	enum es_result ret = sev_es_ghcb_hv_call(ghcb, ctxt, exit_code, 0, 0);
	if (ret != ES_OK)
		return ret;
	if (!ghcb_valid(ghcb, rax) || !ghcb_valid(ghcb, rdx) || (rdtscp && !ghcb_valid(ghcb, rcx)))
		return ES_VMM_ERROR;
	regs->ax = ghcb->save.rax;
	regs->dx = ghcb->save.rdx;
	if (rdtscp)
		regs->cx = ghcb->save.rcx;
	return ES_OK;
}

// The information word of a port instruction, or false for any other
// opcode.
static bool ioio_exitinfo(const struct es_em_ctxt *ctxt, u32 *word)
{
	const struct insn *insn = &ctxt->insn;
	u8 op = insn->opcode.bytes[0];
	u32 operand = insn->opnd_bytes == 2 ? IOIO_DATA_16 : IOIO_DATA_32;
	u32 dx_port = (u32)(ctxt->regs->dx & 0xffff) << IOIO_PORT_SHIFT;
	u32 imm_port = (u32)insn->immediate.bytes[0] << IOIO_PORT_SHIFT;
	u32 w;

	switch (op) {
	case 0x6c: w = dx_port | IOIO_TYPE_IN | IOIO_TYPE_STR | IOIO_DATA_8; break;
	case 0x6d: w = dx_port | IOIO_TYPE_IN | IOIO_TYPE_STR | operand; break;
	case 0x6e: w = dx_port | IOIO_TYPE_STR | IOIO_SEG_DS | IOIO_DATA_8; break;
	case 0x6f: w = dx_port | IOIO_TYPE_STR | IOIO_SEG_DS | operand; break;
	case 0xe4: w = imm_port | IOIO_TYPE_IN | IOIO_DATA_8; break;
	case 0xe5: w = imm_port | IOIO_TYPE_IN | operand; break;
	case 0xe6: w = imm_port | IOIO_DATA_8; break;
	case 0xe7: w = imm_port | operand; break;
	case 0xec: w = dx_port | IOIO_TYPE_IN | IOIO_DATA_8; break;
	case 0xed: w = dx_port | IOIO_TYPE_IN | operand; break;
	case 0xee: w = dx_port | IOIO_DATA_8; break;
	case 0xef: w = dx_port | operand; break;
	default: return false;
	}

	for (int i = 0; i < 4 && insn->prefixes.bytes[i]; i++) {
		if (insn->prefixes.bytes[i] == 0xf2 || insn->prefixes.bytes[i] == 0xf3) {
			w |= IOIO_REP;
			break;
		}
	}

	switch (insn->addr_bytes) {
	case 2: w |= IOIO_ADDR_16; break;
	case 4: w |= IOIO_ADDR_32; break;
	case 8: w |= IOIO_ADDR_64; break;
	}
	*word = w;
	return true;
}

// The bits of RCX that a string instruction's count uses.
static u64 insn_addr_mask(const struct es_em_ctxt *ctxt)
{
	switch (ctxt->insn.addr_bytes) {
	case 2: return 0xffff;
	case 4: return 0xffffffff;
	default: return ~0ull;
	}
}

// Element i of a string operand at base, walking down when DF is set; no
// segment base, no truncation to the address size.
static u8 *string_element(u64 base, u64 i, u64 size, bool down)
{
	return (u8 *)(down ? base - i * size : base + i * size);
}

static void copy_bytes(u8 *dst, const u8 *src, u64 n)
{
	for (u64 k = 0; k < n; k++)
		dst[k] = src[k];
}

static enum es_result vc_handle_ioio(struct ghcb *ghcb, struct es_em_ctxt *ctxt)
{
	struct pt_regs *regs = ctxt->regs;
	u32 word;
	if (!ioio_exitinfo(ctxt, &word))
		return ES_UNSUPPORTED;

	if (!(word & IOIO_TYPE_STR)) {
		u32 bits = ((word >> 4) & 7) * 8;
		u64 mask = (1ull << bits) - 1;
		ghcb_set(ghcb, rax, (word & IOIO_TYPE_IN) ? 0 : regs->ax & mask);
		enum es_result ret = sev_es_ghcb_hv_call(ghcb, ctxt, SVM_EXIT_IOIO, word, 0);
		if (ret != ES_OK)
			return ret;
		if (word & IOIO_TYPE_IN) {
			if (!ghcb_valid(ghcb, rax))
				return ES_VMM_ERROR;
			regs->ax = ghcb->save.rax & mask;
		}
		return ES_OK;
	}

	u64 size = (word >> 4) & 7;
	u64 capacity = sizeof(ghcb->shared_buffer) / size;
	bool rep = word & IOIO_REP;
	// The count register is as wide as the address size: all of RCX without
	// a 67 prefix (with only its low half a count of 2^32 or more would move
	// nothing and retry without end), ECX with one.  The bits above it are
	// neither read nor changed.
	u64 width = insn_addr_mask(ctxt);
	u64 count = rep ? (regs->cx & width) : 1;
	if (count > capacity)
		count = capacity;
	bool down = regs->flags & X86_EFLAGS_DF;
	bool in = word & IOIO_TYPE_IN;

	if (!in) {
		for (u64 i = 0; i < count; i++)
			copy_bytes(ghcb->shared_buffer + i * size, string_element(regs->si, i, size, down), size);
	}

	ghcb_set(ghcb, sw_scratch, (u64)ghcb->shared_buffer);
	enum es_result ret = sev_es_ghcb_hv_call(ghcb, ctxt, SVM_EXIT_IOIO, word, count);
	if (ret != ES_OK)
		return ret;

	u64 advance = count * size;
	if (in) {
		for (u64 i = 0; i < count; i++)
			copy_bytes(string_element(regs->di, i, size, down), ghcb->shared_buffer + i * size, size);
		regs->di = down ? regs->di - advance : regs->di + advance;
	} else {
		regs->si = down ? regs->si - advance : regs->si + advance;
	}

	if (!rep)
		return ES_OK;
	u64 left = (regs->cx & width) - count;
	regs->cx = (regs->cx & ~width) | left;
	return left ? ES_RETRY : ES_OK;
}

void vc_handler_with_ghcb(struct pt_regs *regs, u64 exit_code)
{
	if (!active_ghcb && !ghcb_early_init())
		vc_terminate();
	struct ghcb *ghcb = active_ghcb;

	ghcb_invalidate(ghcb);
	struct es_em_ctxt ctxt;
	u8 *raw = (u8 *)&ctxt;
	for (u64 k = 0; k < sizeof(ctxt); k++)
		raw[k] = 0;
	ctxt.regs = regs;

	// Exceptions intercepted by the hypervisor are nothing to emulate.
	if (exit_code >= EXIT_EXCP_FIRST && exit_code <= EXIT_EXCP_LAST)
		vc_terminate();

	u8 buf[INSN_MAX_LENGTH];
	copy_bytes(buf, (const u8 *)regs->ip, sizeof(buf));
	if (insn_decode(&ctxt.insn, buf, sizeof(buf), INSN_MODE_64) < 0)
		vc_terminate();

	enum es_result result;
	switch (exit_code) {
	case SVM_EXIT_RDTSC:
	case SVM_EXIT_RDTSCP: result = vc_handle_rdtsc(ghcb, &ctxt, exit_code); break;
	case SVM_EXIT_CPUID: result = vc_handle_cpuid(ghcb, &ctxt); break;
	case SVM_EXIT_IOIO: result = vc_handle_ioio(ghcb, &ctxt); break;
	default: result = ES_UNSUPPORTED; break;
	}

	if (result == ES_OK)
		regs->ip += ctxt.insn.length;
	else if (result != ES_RETRY)
		vc_terminate();
}
}
