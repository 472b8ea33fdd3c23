# The loader's link address, the same as loader_segment in arch.cpp (a unit test compares them).
set(OVRIN_LOADER_SEGMENT 0x1fffff0000)
