#include "config/tests/XmllintValidator.h"

#include <cstdio>
#include <fstream>
#include <sys/wait.h>

#include "schemas/SchemaFiles.h"

namespace Morvane::Dravik::Testing {

namespace fs = std::filesystem;

void WriteProgramSchemas(const fs::path& folder)
{
    for (const auto& name : Tervalis::Schemas::GetSchemaFileNames()) {
        fs::create_directories((folder / name).parent_path());
        std::ofstream(folder / name, std::ios::binary) << *Tervalis::Schemas::GetSchemaText(name);
    }
}

namespace {

std::string Quoted(const fs::path& path)
{
    std::string quoted = "'";
    for (char c : path.string()) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

}  // namespace

XmllintResult ValidateWithXmllint(const fs::path& schema, const fs::path& document)
{
    const std::string command =
        "xmllint --noout --nonet --schema " + Quoted(schema) + " " + Quoted(document) + " 2>&1";
    XmllintResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        result.output = "cannot run xmllint";
        return result;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        result.output += buffer;
    }
    const int status = ::pclose(pipe);
    result.valid = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

}  // namespace Morvane::Dravik::Testing
