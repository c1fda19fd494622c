// Force-included first in every C++ unit (cmake/toolchain.cmake). libstdc++ 12's stable sort
// calls std::get_temporary_buffer, deprecated since C++17, and Clang reports that inside the
// library once for every element type we sort stably. Clang judges a diagnostic by the pragmas
// in force where its line was read, so the one library header is read here, first, with that
// warning off; our own code keeps it.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
