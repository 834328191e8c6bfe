/* Test hooks of the host SDK, exported by VCore for test hosts only: never
 * installed, and a plug-in never includes or calls them. They let a test make
 * the host's allocations fail one by one (VAlloc, VCAlloc, VCAllocArray, and
 * every host object, list and queue storage the host creates) and count what
 * is alive, to show that each failure is an error and that nothing leaks. */
#ifndef VHOST_TEST_H
#define VHOST_TEST_H

#include "VCore.h"

#ifdef __cplusplus
extern "C" {
#endif

/* With this flag every allocation from the nth on fails, not only the nth. */
#define V_HOST_TEST_FAIL_FROM_THEN_ON 1u

/* Counts the host's allocations from now on, on every thread, and makes the
 * nth of them (1: the next) fail as if memory had run out (-2, the last error
 * set by the call that allocates); with V_HOST_TEST_FAIL_FROM_THEN_ON the
 * ones after it too. n = 0 fails none and only counts. Replaces an earlier
 * setting. */
V_API VResult VHostTestFailAllocationAfter(uint64_t n, uint32_t flags);

/* The counts so far, without changing anything: *pCalls (may be NULL) the
 * allocations since VHostTestFailAllocationAfter, *pFailed (may be NULL) how
 * many of them failed. */
V_API VResult VHostTestGetAllocationCounts(uint64_t* pCalls, uint64_t* pFailed);

/* Ends the counting and failing; *pCalls (may be NULL) gets the allocations
 * made since VHostTestFailAllocationAfter, *pFailed (may be NULL) how many of
 * them failed. */
V_API VResult VHostTestEndAllocationFailures(uint64_t* pCalls, uint64_t* pFailed);

/* Host objects alive now (immortal ones included: type objects, the host's
 * module objects) and memory blocks the host handed out and that are not yet
 * freed (VAlloc, VCAlloc, VCAllocArray, list and queue storage). Both are
 * always counted, so they can be compared before and after a test. */
V_API VResult VHostTestGetLiveCounts(uint64_t* pObjects, uint64_t* pBlocks);

#ifdef __cplusplus
}
#endif

#endif /* VHOST_TEST_H */
