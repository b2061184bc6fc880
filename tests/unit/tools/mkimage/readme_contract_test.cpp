// The payload contract as README.md states it for authors of a kernel
// proper: every figure there must be the one the image and mkimage use.
#include <gtest/gtest.h>

#include <boot/image_contract.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// README text with every run of white space (line breaks, indentation)
// turned into one space.
std::string readme()
{
	std::ifstream f(README_MD);
	std::string raw(std::istreambuf_iterator<char>(f), {}), flat;
	for (char c : raw)
		if (!isspace((unsigned char)c))
			flat += c;
		else if (!flat.empty() && flat.back() != ' ')
			flat += ' ';
	return flat;
}

template <typename... Args> std::string text(const char *fmt, Args... args)
{
	char buf[200];
	snprintf(buf, sizeof(buf), fmt, args...);
	return buf;
}

TEST(ReadmeContract, FiguresComeFromTheImageContract)
{
	const std::string doc = readme();
	ASSERT_FALSE(doc.empty()) << "cannot read " << README_MD;
	const std::string figures[] = {
		text("first loadable byte at physical 0x%llx / virtual 0x%llx", KERNEL_LINK_ADDRESS,
		     KERNEL_VIRT_BASE + KERNEL_LINK_ADDRESS),
		text("1 to %d program headers (the boot stage copies them into its %d KiB heap)",
		     KERNEL_MAX_PHNUM, BOOT_HEAP_SIZE / 1024),
		text("segments %llu MiB aligned, `p_vaddr` = `p_paddr` + 0x%llx", KERNEL_ALIGNMENT >> 20,
		     KERNEL_VIRT_BASE),
		text("at most 0x%llx bytes (%llu MiB) from the link address", KERNEL_VIRT_WINDOW,
		     KERNEL_VIRT_WINDOW >> 20),
		text("within %llu GiB of virtual space starting at %llu MiB", KERNEL_MAPPING_SIZE >> 30,
		     KERNEL_LINK_ADDRESS >> 20),
	};
	for (const std::string &f : figures)
		EXPECT_NE(doc.find(f), std::string::npos) << "README.md does not say: " << f;
}

} // namespace
