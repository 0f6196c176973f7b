// The allocator object itself, for the units that build one of their own
// (the parse arena) beside allocator.cpp.
#ifndef TOLVAN_PLATFORM_CF_ALLOCATOR_HPP
#define TOLVAN_PLATFORM_CF_ALLOCATOR_HPP

#include "platform/cf/object.hpp"

struct TolvanCFAllocator {
  tolvan::cf::Object header;
  CFAllocatorContext context;
};

#endif
