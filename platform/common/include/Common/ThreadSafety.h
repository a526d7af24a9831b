// Lock contracts that clang's -Wthread-safety checks at compile time; every other compiler sees
// nothing. Annotate where the contract is declared: a field with the lock that guards it, a function
// with the lock its caller must hold (REQUIRES) or must not hold (EXCLUDES). Where the analysis
// cannot follow a correct pattern (a lock taken in one function and released in another, a lock
// reached through a pointer it cannot name), NO_THREAD_SAFETY_ANALYSIS on that one function, with a
// line that says why.
#pragma once

#if defined(__clang__)
#define VELMO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMO_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) VELMO_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their own lifetime.
#define SCOPED_CAPABILITY VELMO_THREAD_ANNOTATION(scoped_lockable)
// Read and written only with the lock held.
#define GUARDED_BY(lock) VELMO_THREAD_ANNOTATION(guarded_by(lock))
// The pointer may change freely; what it points to only with the lock held.
#define PT_GUARDED_BY(lock) VELMO_THREAD_ANNOTATION(pt_guarded_by(lock))
// The caller holds the lock, and still holds it on return.
#define REQUIRES(...) VELMO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold the lock (the function takes it).
#define EXCLUDES(...) VELMO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns holding the lock, or (on a scoped guard's destructor, without arguments)
// releases what the guard holds.
#define ACQUIRE(...) VELMO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELMO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// Takes the lock when the function returns the given value.
#define TRY_ACQUIRE(...) VELMO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The returned reference names the same lock as the argument.
#define RETURN_CAPABILITY(x) VELMO_THREAD_ANNOTATION(lock_returned(x))
// The function returns only when the calling thread holds the lock (it checks what the analysis
// cannot see, such as two objects sharing one lock).
#define ASSERT_CAPABILITY(x) VELMO_THREAD_ANNOTATION(assert_capability(x))
// Turns the check off for one function whose locking the analysis cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS VELMO_THREAD_ANNOTATION(no_thread_safety_analysis)
