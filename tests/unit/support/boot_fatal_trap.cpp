/*
 * Keeps a pointer to the innermost active jump buffer, saved and restored around each call so that
 * nested catches unwind one level at a time.
 */
#include "boot_fatal_trap.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

namespace {
std::jmp_buf *trap_target;
std::string last_message;
} // namespace

extern "C" [[noreturn]] void boot_host_halt(const char *message)
{
	if (!trap_target) {
		std::fprintf(stderr, "boot_fatal_error outside boot_catch_fatal: %s\n", message ? message : "");
		std::abort();
	}
	// Copied before the jump, which discards the frames the text may live in.
	last_message = message ? message : "";
	std::longjmp(*trap_target, 1);
}

bool boot_catch_fatal(const std::function<void()> &fn, std::string *message)
{
	std::jmp_buf env;
	std::jmp_buf *const prev = trap_target;
	trap_target = &env;
	if (setjmp(env) == 0) {
		fn();
		trap_target = prev;
		return false;
	}
	trap_target = prev;
	if (message)
		*message = last_message;
	return true;
}
