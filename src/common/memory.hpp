// The machine's memory, against which the sizes a caller asks for are checked before anything is
// allocated: an answer or a copy larger than the physical memory could only end in swapping or in the
// kernel's out-of-memory killer, so it is refused with an error that says what was asked instead.
#pragma once

#include <cstdint>

namespace vorn {

// The physical memory in bytes (sysconf), read once per process; UINT64_MAX when the system does not say.
std::uint64_t physical_memory_bytes();

} // namespace vorn
