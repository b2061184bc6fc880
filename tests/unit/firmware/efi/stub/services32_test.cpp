// Mixed mode: the file protocols' members at their 32-bit offsets (UINT64
// revisions first, then 4-byte pointers), File.Open's 64-bit arguments in
// two slots each, and the variable services' arguments.
#include <gtest/gtest.h>

#include "fake_firmware32.h"

using namespace fake32;

namespace {

enum : u32 {
	OPEN_VOLUME = 0x6001,
	OPEN = 0x6002,
	CLOSE = 0x6003,
	READ = 0x6004,
	GET_INFO = 0x6005
};

// Kept at file scope because hook() is a plain function with no access to the fixture; SetUp()
// refills them for each test.
u8 *sfs, *dir;
std::vector<u8> content;
u64 pos;
std::vector<std::vector<u32>> sizes_seen; // UINTN size arguments, both halves
efi_status_t mor_answer;

std::u16string str16(u32 p)
{
	std::u16string s;
	for (const u16 *q = (const u16 *)(uintptr_t)p; *q; q++)
		s.push_back(*q);
	return s;
}

// Answers one 32-bit call. s holds its arguments in 4-byte slots, with the protocol pointer in
// s[0] for file calls. True means handled, with *result as the status; false passes the call on to
// the core fake.
bool hook(u32 func, const u32 *s, u32 *result)
{
	const efi_guid_t sfs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
	*result = 0;
	if (func == FN_BS + (u32)EFI_BS_HANDLE_PROTOCOL &&
	    memcmp((const void *)(uintptr_t)s[1], &sfs_guid, 16) == 0) {
		*(u32 *)(uintptr_t)s[2] = (u32)(uintptr_t)sfs;
		return true;
	}
	// The status is folded to 32 bits so that the error bit moves from bit 63 to bit 31:
	// 0x8000000000000005 becomes 0x80000005. Plain truncation would leave 5, which is no error.
	if (func == FN_RT + (u32)EFI_RT_GET_VARIABLE && str16(s[0]) == u"MemoryOverwriteRequestControl") {
		*result = (u32)mor_answer | (u32)(mor_answer >> 32);
		return true;
	}
	u32 *size;
	switch (func) {
	// The volume root and the opened file share one object, and each open rewinds the single read
	// position.
	case OPEN_VOLUME:
	case OPEN:
		*(u32 *)(uintptr_t)s[1] = (u32)(uintptr_t)dir;
		pos = 0;
		return true;
	case CLOSE:
		return true;
	case READ:
		size = (u32 *)(uintptr_t)s[1];
		sizes_seen.push_back({ size[0], size[1] });
		// A read is cut to what is left, and only the low half of the size is written back.
		if (size[0] > content.size() - pos)
			size[0] = (u32)(content.size() - pos);
		memcpy((void *)(uintptr_t)s[2], content.data() + pos, size[0]);
		pos += size[0];
		return true;
	case GET_INFO: {
		size = (u32 *)(uintptr_t)s[2];
		sizes_seen.push_back({ size[0], size[1] });
		u64 n = content.size();
		memcpy((u8 *)(uintptr_t)s[3] + 8, &n, 8);
		return true;
	}
	}
	return false;
}

struct Mixed32Services : Mixed32Test {
	void before_install() override { f.load_options = u"initrd=a.img"; }
	void SetUp() override
	{
		Mixed32Test::SetUp();
		f.hook = hook;
		// An 8-byte revision and one 4-byte pointer make 12 bytes.
		sfs = arena().alloc(12, 8);
		u32 ov = OPEN_VOLUME;
		memcpy(sfs + 8, &ov, 4);
		dir = arena().alloc(40, 8);
		// The eight pointers start at offset 8, 4 bytes apart, which puts Read at 20 and GetInfo
		// at 36. The members left at 0 are not expected to be called.
		u32 fns[] = { OPEN, CLOSE, 0, READ, 0, 0, 0, GET_INFO };
		memcpy(dir + 8, fns, sizeof(fns));
		content.assign(3000, 0x5a);
		sizes_seen.clear();
		mor_answer = EFI_NOT_FOUND;
	}
	// Returns copies, so the result stays valid after f.calls is cleared.
	std::vector<Call> calls_to(u32 func)
	{
		std::vector<Call> r;
		for (auto &c : f.calls)
			if (c.func == func)
				r.push_back(c);
		return r;
	}
};

TEST_F(Mixed32Services, FileProtocolSlots)
{
	// Static so that the lambda, which cannot capture, can reach them.
	static u64 addr, size;
	static efi_status_t st;
	static u64 image;
	image = (u64)(uintptr_t)f.loaded_image;
	ASSERT_EQ(run_low([](void *) {
			  st = load_cmdline_files(image, u"initrd=", 14, 0x7fffffff, ~0ull, &addr, &size);
		  },
			  nullptr),
		  fake::RUNNING);
	ASSERT_EQ(st, EFI_SUCCESS);
	EXPECT_EQ(size, 3000u);
	EXPECT_EQ(((const u8 *)(uintptr_t)addr)[2999], 0x5a);

	auto open = calls_to(OPEN);
	ASSERT_EQ(open.size(), 1u);
	EXPECT_EQ(open[0].slots[0], (u32)(uintptr_t)dir);
	EXPECT_EQ(str16(open[0].slots[2]), u"a.img");
	// Slots 3 and 4 are the low and high half of the mode, 5 and 6 those of the attributes. An
	// argument passed in one slot would shift all that follow.
	const u32 mode_attr[4] = { 1, 0, 0, 0 }; // EFI_FILE_MODE_READ, attributes 0
	EXPECT_EQ(memcmp(open[0].slots + 3, mode_attr, sizeof(mode_attr)), 0);

	ASSERT_EQ(sizes_seen.size(), 2u); // GetInfo, then one Read
	EXPECT_EQ(sizes_seen[0], (std::vector<u32>{ 0x250, 0 }));
	EXPECT_EQ(sizes_seen[1], (std::vector<u32>{ 3000, 0 }));
	// One close for the file and one for the volume root.
	EXPECT_EQ(calls_to(CLOSE).size(), 2u);
}

TEST_F(Mixed32Services, VariableSlots)
{
	static u8 mode;
	ASSERT_EQ(run_low([](void *) { mode = get_secure_boot_mode(); }, nullptr), fake::RUNNING);
	EXPECT_EQ(mode, 2); // no variable in the fake
	auto get = calls_to(FN_RT + (u32)EFI_RT_GET_VARIABLE);
	ASSERT_EQ(get.size(), 1u);
	EXPECT_EQ(str16(get[0].slots[0]), u"SecureBoot");
	EXPECT_EQ(get[0].slots[2], 0u); // no attributes wanted
	// The size goes by pointer and is a UINTN, so its upper half must be cleared as well.
	const u32 *sz = (const u32 *)(uintptr_t)get[0].slots[3];
	EXPECT_EQ(sz[0], 1u);
	EXPECT_EQ(sz[1], 0u);

	// "Buffer too small" tells the stub that the variable exists, which makes it write.
	// SetVariable takes its size by value, in slot 3, and the data pointer in slot 4.
	mor_answer = EFI_BUFFER_TOO_SMALL;
	f.calls.clear();
	ASSERT_EQ(run_low([](void *) { request_memory_overwrite_on_reset(); }, nullptr), fake::RUNNING);
	auto set = calls_to(FN_RT + (u32)EFI_RT_SET_VARIABLE);
	ASSERT_EQ(set.size(), 1u);
	EXPECT_EQ(str16(set[0].slots[0]), u"MemoryOverwriteRequestControl");
	EXPECT_EQ(set[0].slots[2], 7u);
	EXPECT_EQ(set[0].slots[3], 1u);
	EXPECT_EQ(*(const u8 *)(uintptr_t)set[0].slots[4], 1);
}

} // namespace
