#pragma once

// Clang's thread-safety analysis (-Wthread-safety): members say which lock
// guards them and functions say which locks they need, and the compiler checks
// every access. Under other compilers the macros are empty.

#if defined(__clang__)
#define TAVI_TSA(x) __attribute__((x))
#else
#define TAVI_TSA(x)
#endif

#define CAPABILITY(x) TAVI_TSA(capability(x))
#define SCOPED_CAPABILITY TAVI_TSA(scoped_lockable)
#define GUARDED_BY(x) TAVI_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TAVI_TSA(pt_guarded_by(x))
#define REQUIRES(...) TAVI_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVI_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TAVI_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAVI_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAVI_TSA(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TAVI_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TAVI_TSA(no_thread_safety_analysis)

// Member-block markers for state that no lock guards; they document the rule
// the analysis cannot check.
//   OWNING_THREAD_ONLY: read and written only by the thread that owns the object.
//   ANY_THREAD: safe from any thread by itself (an atomic, or immutable after construction).
#define OWNING_THREAD_ONLY
#define ANY_THREAD
