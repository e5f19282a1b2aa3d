/*
 * Runs the CDDAFileSystem with the process arguments; its result is the exit status.
 */
#include "cddafs/CDDAFileSystem.h"

int main(int argc, char **argv) { return tavro::CDDAFileSystem::run(argc, argv); }
