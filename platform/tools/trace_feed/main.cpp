/*
 * Hands the arguments after the program name to RunTraceFeed and exits with its status.
 */
#include "platform/tools/trace_feed/TraceFeedCommand.h"

#include <iostream>

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return Morvane::Platform::Tools::RunTraceFeed(arguments, std::cout, std::cerr);
}
