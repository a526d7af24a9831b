// velmo_process_probe <report-file> [arguments...]
//
// Reports what it was started with, for the tests of process creation (see ProcessReport.h for
// the records), then exits.
// Exit status: 0 written, 2 usage, 1 the report could not be written.
#include "ProcessReport.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: velmo_process_probe <report-file> [arguments...]\n");
        return 2;
    }
    return helpers::writeProcessReport(argv[1], argc, argv) ? 0 : 1;
}
