#pragma once

// Sets an environment variable of the platform layer for the life of the object and removes it
// afterwards (a removed SYSTEMROOT or PROGRAMDATA reads as its default again).

#include <optional>
#include <string>

#include "platform/environment/Environment.h"

namespace Morvane::Dravik::Tervalis::Testing {

class ScopedVariable {
public:
    ScopedVariable(std::wstring name, std::optional<std::wstring> value) : name_(std::move(name))
    {
        Platform::Environment::SetVariable(name_, value);
    }
    ~ScopedVariable() { Platform::Environment::SetVariable(name_, std::nullopt); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::wstring name_;
};

}  // namespace Morvane::Dravik::Tervalis::Testing
