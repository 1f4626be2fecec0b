// Lock annotations checked by clang's -Wthread-safety.
//
// A data member marked GUARDED_BY(mu_) may be read or written only while mu_ is held; a function
// marked REQUIRES(mu_) may be called only with mu_ held, EXCLUDES(mu_) only without it. The
// mutex type must be a CAPABILITY (velmo::Mutex in base/mutex.h is one). Under compilers other
// than clang the macros expand to nothing, so they cost nothing and only clang builds (make lint)
// check them.
#pragma once

#if defined(__clang__)
#define VELMO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMO_THREAD_ANNOTATION(x)
#endif

// On a class: instances are locks (the string names the kind in diagnostics).
#define CAPABILITY(x) VELMO_THREAD_ANNOTATION(capability(x))
// On a class: an RAII object that holds a capability for its lifetime.
#define SCOPED_CAPABILITY VELMO_THREAD_ANNOTATION(scoped_lockable)

// On a data member: accessed only with the given lock held.
#define GUARDED_BY(x) VELMO_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: the pointee is accessed only with the given lock held.
#define PT_GUARDED_BY(x) VELMO_THREAD_ANNOTATION(pt_guarded_by(x))

// On a lock member: the order in which locks are taken.
#define ACQUIRED_BEFORE(...) VELMO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELMO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller must hold (REQUIRES) or must not hold (EXCLUDES) the locks.
#define REQUIRES(...) VELMO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELMO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) VELMO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: takes or gives back the locks (this object's own when none are named).
#define ACQUIRE(...) VELMO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELMO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELMO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: checks at run time that the lock is held; the analysis then assumes it is.
#define ASSERT_CAPABILITY(x) VELMO_THREAD_ANNOTATION(assert_capability(x))
// On a function: returns a reference to the given lock.
#define RETURN_CAPABILITY(x) VELMO_THREAD_ANNOTATION(lock_returned(x))

// On a function: not checked. For the rare code whose locking the analysis cannot follow; say
// why beside it.
#define NO_THREAD_SAFETY_ANALYSIS VELMO_THREAD_ANNOTATION(no_thread_safety_analysis)
