#include "LumenoApplication.h"

int main(int argc, char** argv) { return lumeno::LumenoApplication::run(argc, argv); }
