#include <malloc.h>

#include "App/LumenoApplication.h"
#include "Platform/HeapTuning.h"

int main(int argc, char** argv) {
    lumeno::HeapTuning::apply(argv);
    // Runs all day with a dozen threads that are mostly idle: two malloc arenas instead of one per
    // busy thread keep each from holding a partly used heap of its own (about 0.6 MiB resident).
    mallopt(M_ARENA_MAX, 2);
    return lumeno::LumenoApplication::run(argc, argv);
}
