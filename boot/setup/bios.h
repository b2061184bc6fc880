// BIOS calls: the register block in and out of a software interrupt.
#pragma once

#include <boot/types.h>

extern "C" {

// Carries register values into and out of a BIOS interrupt through three overlaid views of the
// same 44 bytes, so setting ax to 0x2401 also sets ah to 0x24 and al to 0x01.
struct bios_register_block {
	union {
		struct {
			u32 edi, esi, ebp, _esp, ebx, edx, ecx, eax;
			u32 _fsgs, _dses;
			u32 eflags;
		};
		struct {
			u16 di, hdi, si, hsi, bp, hbp, _sp, _hsp;
			u16 bx, hbx, dx, hdx, cx, hcx, ax, hax;
			u16 gs, fs, es, ds;
			u16 flags, hflags;
		};
		struct {
			u8 dil, dih, edi2, edi3, sil, sih, esi2, esi3;
			u8 bpl, bph, ebp2, ebp3, _spl, _sph, _esp2, _esp3;
			u8 bl, bh, ebx2, ebx3, dl, dh, edx2, edx3;
			u8 cl, ch, ecx2, ecx3, al, ah, eax2, eax3;
		};
	};
};
static_assert(sizeof(struct bios_register_block) == 44, "register block");

// Carry flag mask, for testing flags or eflags after a call.
#define X86_EFLAGS_CF 0x0001u
#define X86_EFLAGS_ZF 0x0040u

void bios_register_block_init(struct bios_register_block *reg);
void bios_intcall(u8 int_no, const struct bios_register_block *in, struct bios_register_block *out);

} /* extern "C" */
