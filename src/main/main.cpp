/*
 * Hands the program's arguments to vl::main::Main and returns its status.
 */
#include "main/startup.h"

int main(int argc, char** argv) { return vl::main::Main(argc, argv); }
