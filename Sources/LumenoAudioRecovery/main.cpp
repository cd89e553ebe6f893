#include "AudioRecoveryDaemon.h"

int main(int argc, char** argv) { return lumeno::AudioRecoveryDaemon::main(argc, argv); }
