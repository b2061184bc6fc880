// Catching boot_fatal_error in host tests.
//
// On the host, boot_fatal_error ends in boot_host_halt() instead of a halt
// loop; the version here longjmps back to the innermost boot_catch_fatal().
// Usage:
//     std::string msg;
//     EXPECT_TRUE(boot_catch_fatal([&] { code_that_must_halt(); }, &msg));
//     EXPECT_EQ(msg, "Kernel is not a valid ELF file");
// The jump skips destructors, so only plain boot-stage code (no C++ objects
// with destructors) may run between the lambda and the halt.  A halt outside
// any boot_catch_fatal() aborts the test program with the message.
#pragma once

#include <functional>
#include <string>

// Runs fn; true when it ended in boot_fatal_error (message stored in *message).
bool boot_catch_fatal(const std::function<void()> &fn, std::string *message = nullptr);
