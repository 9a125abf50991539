/*
 * Runs the reg command on the process's arguments and standard streams.
 */
#include "platform/tools/reg/RegCommand.h"

#include <iostream>

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return Morvane::Platform::Tools::RunReg(arguments, std::cout, std::cerr, std::cin);
}
