/*
 * Hands the arguments after the program name to RunSc and exits with its status.
 */
#include "platform/tools/sc/ScCommand.h"

#include <iostream>

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return Morvane::Platform::Tools::RunSc(arguments, std::cout, std::cerr);
}
