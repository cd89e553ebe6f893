#include <malloc.h>

#include "App/LumenoApplication.h"
#include "Platform/HeapTuning.h"

int main(int argc, char** argv) {
    lumeno::HeapTuning::apply(argv);
    // Runs all day with a dozen threads that are mostly idle and few allocations a second: one malloc
    // arena for all of them. Each further arena held a partly used heap of its own, and the top of such a
    // heap is never given back by the minute's malloc_trim, so the audio thread's churn there kept pages
    // resident that the main heap would have returned.
    mallopt(M_ARENA_MAX, 1);
    // Blocks of 128 KiB and more (the diagnostics ledger, journal files, the update check's answers) come
    // from the system and go back to it when freed. Left to itself, glibc raises this bound to the size of
    // each such block freed, after which they are carved from the heaps and leave them larger.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    return lumeno::LumenoApplication::run(argc, argv);
}
