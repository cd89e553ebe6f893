#include <malloc.h>

#include "App/LumenoApplication.h"
#include "Platform/HeapTuning.h"

int main(int argc, char** argv) {
    lumeno::HeapTuning::apply(argv);
    // Runs all day with a dozen threads that are mostly idle: two malloc arenas instead of one per
    // busy thread keep each from holding a partly used heap of its own (about 0.6 MiB resident).
    mallopt(M_ARENA_MAX, 2);
    // Blocks of 128 KiB and more (the diagnostics ledger, journal files, the update check's answers) come
    // from the system and go back to it when freed. Left to itself, glibc raises this bound to the size of
    // each such block freed, after which they are carved from the heaps and leave them larger.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    return lumeno::LumenoApplication::run(argc, argv);
}
