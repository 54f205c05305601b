// Lock rules the compiler checks: clang's thread-safety attributes under
// short names, and nothing for other compilers. A capability is a lock; a
// member GUARDED_BY(lock) is touched only with that lock held; a function
// that REQUIRES(lock) is called with it held, one that EXCLUDES(lock) without
// it; ACQUIRED_BEFORE(other) states the order in which two locks are taken;
// ASSERT_CAPABILITY(role) says that from there on the caller holds it.
// Built with -Wthread-safety, a broken rule is a compile error.
#pragma once

#if defined(__clang__)
#define REZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define REZ_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) REZ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY REZ_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) REZ_THREAD_ANNOTATION(guarded_by(x))
#define ACQUIRED_BEFORE(...) REZ_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) REZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) REZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) REZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) REZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) REZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) REZ_THREAD_ANNOTATION(assert_capability(x))
