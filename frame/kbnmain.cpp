// Process entry.
#include "frame/startup.h"

// Passes the arguments unchanged to kbnMain, whose return value becomes the process exit status.
int main(int argc, char **argv)
{
    return kbnMain(argc, argv);
}
