#pragma once

// Test support: the sc tool's commands run in the test's process, with what they print.
//
//   const auto query = Sc({"query", "svc"});
//   EXPECT_NE(query.out.find("STATE : 4 RUNNING"), std::string::npos) << query.err;

#include "platform/tools/sc/ScCommand.h"

#include <sstream>
#include <string>
#include <vector>

namespace Morvane::Platform::Testing {

struct ScRun {
    int exitStatus = 0;
    std::string out;
    std::string err;
};

inline ScRun Sc(const std::vector<std::string>& arguments)
{
    std::ostringstream out;
    std::ostringstream err;
    ScRun run;
    run.exitStatus = Tools::RunSc(arguments, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

}  // namespace Morvane::Platform::Testing
