/* TOLVAN_NODISCARD marks a C declaration whose result must be looked at:
 * every call that returns a status. A caller that means to ignore one says
 * so with a cast to void and a reason. */
#ifndef TOLVAN_PLATFORM_BASE_TOLVAN_NODISCARD_H
#define TOLVAN_PLATFORM_BASE_TOLVAN_NODISCARD_H

#if defined(__cplusplus) && __cplusplus >= 201703L
#define TOLVAN_NODISCARD [[nodiscard]]
#elif defined(__GNUC__) || defined(__clang__)
#define TOLVAN_NODISCARD __attribute__((warn_unused_result))
#else
#define TOLVAN_NODISCARD
#endif

#endif
