/*
 * Turns "\NAME" into the path of its socket; "NAME", a lone "\" and "\A\B" give nothing.
 */
#include "platform/filter_port/PortName.h"

#include "platform/device/ControlEndpoint.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Platform::FilterPort {

std::optional<std::filesystem::path> PortSocketPath(std::wstring_view portName)
{
    if (portName.size() < 2 || portName.front() != L'\\') {
        return std::nullopt;
    }
    const std::string name = Text::WideToUtf8(portName.substr(1));
    // Checked in UTF-8, the form that becomes the file name.
    if (!Device::IsValidEndpointName(name)) {
        return std::nullopt;
    }
    return Device::EndpointPath(name);
}

}  // namespace Morvane::Platform::FilterPort
