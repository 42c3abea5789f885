/*
 * Hands the raw arguments to runMain and exits with its status.
 */
#include "app/driver.h"

int main(int argc, char** argv) { return spoolpacer::runMain(argc, argv); }
