#pragma once
// OXLAN_LIFETIMEBOUND marks a parameter whose object the function may hand back (a fallback
// answered by reference, a member of the argument): clang then warns when a temporary is passed
// there and the answer outlives it. Other compilers see nothing.

#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::lifetimebound)
#define OXLAN_LIFETIMEBOUND [[clang::lifetimebound]]
#endif
#endif
#ifndef OXLAN_LIFETIMEBOUND
#define OXLAN_LIFETIMEBOUND
#endif
