// header_package_diff.cpp - <quillo/package_diff.h> compiles with nothing included before it.
#include <quillo/package_diff.h>
