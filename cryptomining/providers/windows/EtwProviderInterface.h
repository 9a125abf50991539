#pragma once

// What the trace session controller needs of a provider object: which trace provider to enable
// and how, and where its events go. OnEvent runs on the controller's consumer thread.

#include "platform/trace/TraceTypes.h"

#include <cstdint>
#include <string>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

class EtwProviderInterface {
public:
    virtual ~EtwProviderInterface() = default;
    virtual const std::wstring& GetName() const = 0;
    virtual const Platform::Trace::TraceGuid& GetGuid() const = 0;
    virtual std::uint8_t GetLevel() const = 0;
    virtual std::uint64_t GetMatchAnyKeyword() const = 0;
    virtual std::uint64_t GetMatchAllKeyword() const = 0;
    virtual void OnEvent(const Platform::Trace::EventRecord& record) = 0;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
