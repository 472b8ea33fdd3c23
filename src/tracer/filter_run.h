#pragma once

// The verdict that a classic seccomp program gives for a call, as the kernel would reach it: for
// the tracer to know beforehand whether its own filter will stop a call.

#include <cstdint>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <vector>

// The SECCOMP_RET_* value of `program` for `data`. A program that the kernel's checker would
// refuse (a read past the data, a jump or a fall past the end, a division by zero) gives
// SECCOMP_RET_KILL_PROCESS.
uint32_t run_filter_program(const std::vector<sock_filter> &program, const seccomp_data &data);
