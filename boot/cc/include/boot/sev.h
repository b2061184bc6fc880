// AMD SEV, SEV-ES and SEV-SNP guest layer of the boot stage: the GHCB MSR
// protocol and GHCB page, termination, hypervisor CPUID, the SNP CPUID table,
// single-page validation and SVSM calls, and the once-per-boot set-up.
#pragma once

#include <boot/types.h>
#include <arch/x86/regs.h>
#include <boot/ident_map.h>
#include <boot/insn.h>

struct boot_params;

#define MSR_SEV_GHCB 0xc0010130u
#define MSR_SEV_STATUS 0xc0010131u
#define MSR_IA32_XSS 0xda0u

#define SEV_STATUS_SEV (1ull << 0)
#define SEV_STATUS_ES (1ull << 1)
#define SEV_STATUS_SNP (1ull << 2)
// Status bits the boot stage can run with under SNP.
#define SNP_FEATURES_SUPPORTED 0x24387ull

// GHCB MSR protocol: bits 11:0 of request and response carry the code.
#define GHCB_MSR_INFO_MASK 0xfffull
#define GHCB_MSR_SEV_INFO_REQ 0x002ull
#define GHCB_MSR_SEV_INFO_RESP 0x001ull
#define GHCB_MSR_CPUID_REQ 0x004ull
#define GHCB_MSR_CPUID_RESP 0x005ull
#define GHCB_MSR_REG_GPA_REQ 0x012ull
#define GHCB_MSR_REG_GPA_RESP 0x013ull
#define GHCB_MSR_PSC_REQ 0x014ull
#define GHCB_MSR_PSC_RESP 0x015ull
#define GHCB_MSR_VMPL_REQ 0x016ull
#define GHCB_MSR_VMPL_RESP 0x017ull
#define GHCB_MSR_HV_FT_REQ 0x080ull
#define GHCB_MSR_HV_FT_RESP 0x081ull
#define GHCB_MSR_TERM_REQ 0x100ull

#define GHCB_HV_FT_SNP (1ull << 0)
#define GHCB_HV_FT_SNP_MULTI_VMPL (1ull << 5)

#define GHCB_PROTOCOL_MIN 1
#define GHCB_PROTOCOL_MAX 2

#define PSC_OP_PRIVATE 1ull
#define PSC_OP_SHARED 2ull

// Exit codes of full-page calls.
#define SVM_EXIT_RDTSC 0x6eull
#define SVM_EXIT_CPUID 0x72ull
#define SVM_EXIT_IOIO 0x7bull
#define SVM_EXIT_RDTSCP 0x87ull
#define SVM_VMGEXIT_PSC 0x80000010ull
#define SVM_VMGEXIT_SNP_RUN_VMPL 0x80000018ull
#define SVM_VMGEXIT_TERM_REQUEST 0x8000fffeull

// Termination reasons: (set, code).
#define SEV_TERM_SET_GEN 0
#define GHCB_SEV_ES_GEN_REQ 0
#define GHCB_SEV_ES_PROT_UNSUPPORTED 1
#define GHCB_SNP_UNSUPPORTED 2
#define SEV_TERM_SET_BOOT 1
#define GHCB_TERM_REGISTER 0
#define GHCB_TERM_PSC 1
#define GHCB_TERM_PVALIDATE 2
#define GHCB_TERM_NOT_VMPL0 3
#define GHCB_TERM_CPUID 4
#define GHCB_TERM_CPUID_HV 5
#define GHCB_TERM_SECRETS_PAGE 6
#define GHCB_TERM_NO_SVSM 7
#define GHCB_TERM_SVSM_VMPL0 8
#define GHCB_TERM_SVSM_CAA 9

#define CC_BLOB_SEV_HDR_MAGIC 0x45444d41u

enum es_result {
	ES_OK = 0,
	ES_UNSUPPORTED = 1,
	ES_VMM_ERROR = 2,
	ES_DECODE_FAILED = 3,
	ES_EXCEPTION = 4,
	ES_RETRY = 5,
};

extern "C" {

struct ghcb_save_area {
	u8 reserved_0[0x1f8];
	u64 rax; // 0x1f8
	u8 reserved_1[0x308 - 0x200];
	u64 rcx; // 0x308
	u64 rdx; // 0x310
	u64 rbx; // 0x318
	u8 reserved_2[0x390 - 0x320];
	u64 sw_exit_code;   // 0x390
	u64 sw_exit_info_1; // 0x398
	u64 sw_exit_info_2; // 0x3a0
	u64 sw_scratch;     // 0x3a8
	u8 reserved_3[0x3e8 - 0x3b0];
	u64 xcr0;            // 0x3e8
	u64 valid_bitmap[2]; // 0x3f0
};

struct ghcb {
	struct ghcb_save_area save;
	u8 reserved_save[0x800 - sizeof(struct ghcb_save_area)];
	u8 shared_buffer[2032]; // 0x800
	u8 reserved_1[10];
	u16 protocol_version; // 0xffa
	u32 ghcb_usage;       // 0xffc
} __packed;

static_assert(sizeof(struct ghcb_save_area) == 0x400);
static_assert(sizeof(struct ghcb) == 4096);
static_assert(__builtin_offsetof(struct ghcb, shared_buffer) == 0x800);
static_assert(__builtin_offsetof(struct ghcb, protocol_version) == 0xffa);

// Valid-bitmap bit of a save-area field: its byte offset / 8.
#define GHCB_BIT(field) (__builtin_offsetof(struct ghcb_save_area, field) / 8)

static inline void ghcb_mark_valid(struct ghcb *g, unsigned bit)
{
	g->save.valid_bitmap[bit / 64] |= 1ull << (bit % 64);
}
static inline bool ghcb_bit_valid(const struct ghcb *g, unsigned bit)
{
	return (g->save.valid_bitmap[bit / 64] >> (bit % 64)) & 1;
}
static inline void ghcb_invalidate(struct ghcb *g)
{
	g->save.sw_exit_code = 0;
	g->save.valid_bitmap[0] = 0;
	g->save.valid_bitmap[1] = 0;
}
#define ghcb_set(g, field, value)                      \
	do {                                           \
		(g)->save.field = (value);             \
		ghcb_mark_valid((g), GHCB_BIT(field)); \
	} while (0)
#define ghcb_valid(g, field) ghcb_bit_valid((g), GHCB_BIT(field))

struct es_fault_info {
	u64 vector;
	u64 error_code;
	u64 cr2;
};

struct es_em_ctxt {
	struct pt_regs *regs;
	struct insn insn;
	struct es_fault_info fi;
};

struct cpuid_leaf {
	u32 fn;
	u32 subfn;
	u32 eax;
	u32 ebx;
	u32 ecx;
	u32 edx;
};

struct snp_cpuid_fn {
	u32 eax_in;
	u32 ecx_in;
	u64 xcr0_in;
	u64 xss_in;
	u32 eax;
	u32 ebx;
	u32 ecx;
	u32 edx;
	u64 __reserved;
} __packed;

#define SNP_CPUID_COUNT_MAX 64

struct snp_cpuid_table {
	u32 count;
	u32 __reserved1;
	u64 __reserved2;
	struct snp_cpuid_fn fn[SNP_CPUID_COUNT_MAX];
} __packed;

static_assert(sizeof(struct snp_cpuid_fn) == 48);
static_assert(sizeof(struct snp_cpuid_table) == 3088);

struct cc_blob_sev_info {
	u32 magic;
	u16 version;
	u16 reserved;
	u64 secrets_phys;
	u32 secrets_len;
	u32 rsvd1;
	u64 cpuid_phys;
	u32 cpuid_len;
	u32 rsvd2;
} __packed;

static_assert(sizeof(struct cc_blob_sev_info) == 40);

// Fields of the SNP secrets page the boot stage reads.
#define SECRETS_SVSM_SIZE 0x148
#define SECRETS_SVSM_CAA 0x150
#define SECRETS_SVSM_GUEST_VMPL 0x15c

struct svsm_ca {
	u8 call_pending;
	u8 mem_available;
	u8 rsvd1[6];
	u8 svsm_buffer[4096 - 8];
};

static_assert(sizeof(struct svsm_ca) == 4096);

// One 8-byte entry: bits 1:0 page size, bit 2 action, bit 3 ignore_cf,
// bits 63:12 pfn.
#define SVSM_PVALIDATE_SIZE_MASK 0x3ull
#define SVSM_PVALIDATE_ACTION (1ull << 2)
#define SVSM_PVALIDATE_IGNORE_CF (1ull << 3)
#define SVSM_PVALIDATE_PFN_MASK (~0xfffull)
#define SVSM_PVALIDATE_MAX_ENTRIES ((4096 - 8 - 8) / 8)

struct svsm_pvalidate_call {
	u16 num_entries;
	u16 cur_index;
	u8 rsvd1[4];
	u64 entry[];
};

struct svsm_call {
	struct svsm_ca *caa;
	u64 rax, rcx, rdx, r8, r9;
	u64 rax_out, rcx_out, rdx_out, r8_out, r9_out;
};

#define SVSM_CORE_PVALIDATE 1ull
#define SVSM_SUCCESS 0ull
#define SVSM_ERR_INCOMPLETE 0x80000000ull
#define SVSM_ERR_BUSY 0x80000007ull
#define SVSM_PVALIDATE_FAIL_SIZEMISMATCH 0x80001006ull

// State (one processor; written by the set-up, read everywhere).
extern u64 cached_sev_status;
extern u16 negotiated_ghcb_version;
extern u64 cbit_probe_word;
extern struct ghcb boot_stage_ghcb;
extern struct ghcb *active_ghcb;
extern struct snp_cpuid_table cpuid_table_snapshot;
extern u32 cpuid_max_std_leaf;
extern u32 cpuid_max_hyp_leaf;
extern u32 cpuid_max_ext_leaf;
extern u8 guest_vmpl;
extern struct svsm_ca *svsm_calling_area;
extern u64 svsm_calling_area_pa;

// Core protocols.
__noreturn void sev_es_terminate(u32 set, u32 reason);
enum es_result sev_es_ghcb_hv_call(struct ghcb *ghcb, struct es_em_ctxt *ctxt, u64 exit_code,
				   u64 exit_info_1, u64 exit_info_2);
int __sev_cpuid_hv_msr(struct cpuid_leaf *leaf);
void hv_cpuid(struct ghcb *ghcb, struct es_em_ctxt *ctxt, struct cpuid_leaf *leaf);
u64 sev_verify_cbit(u64 top);
bool ghcb_early_init(void);
void ghcb_teardown(void);
bool addr_in_ghcb_page(u64 addr);

// SNP CPUID table.
int snp_cpuid(struct ghcb *ghcb, struct es_em_ctxt *ctxt, struct cpuid_leaf *leaf);

// Set-up and feature checks.
void sev_setup(struct boot_params *bp);
u64 read_sev_status(void);
u64 snp_unsupported_feature_bits(u64 status);
void snp_reject_unsupported_features(void);
u64 sev_map_cc_blob(u64 top);
// After the image has moved: hands the identity map its guest steps.
void sev_install_paging_hooks(void);

// Page validation and SVSM calls.
int svsm_perform_call_protocol(struct svsm_call *call);
void pvalidate_4k_page(u64 vaddr, u64 paddr, bool validate);
void snp_make_page_private(u64 paddr);
void snp_make_page_shared(u64 paddr);
bool snp_is_enabled(void);

// The #VC handlers the IDT's gates reach.
void do_vc_no_ghcb(struct pt_regs *regs, u64 exit_code);
void vc_handler_with_ghcb(struct pt_regs *regs, u64 exit_code);

// 32-bit code of the protected-mode entry (sev_32.S).
u32 get_sev_cbit_position(void);
void check_cbit_32bit(void);
}
