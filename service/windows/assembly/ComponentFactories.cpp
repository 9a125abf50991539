/*
 * Wraps three constructor calls and hands ownership to the caller, exclusive for the XML source
 * and the command-line provider, shared for the hash list handler.
 */
#include "service/windows/assembly/ComponentFactories.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

std::unique_ptr<DefaultXMLInterface> CreateDefaultXMLFile(std::wstring path)
{
    return std::make_unique<DefaultXMLFile>(std::move(path));
}

std::shared_ptr<HashListHandler> CreateHashListHandler()
{
    return std::make_shared<HashListHandler>();
}

std::unique_ptr<CryptominingProtection::Providers::CommandLineProvider> CreateCommandLineProvider(
    Protection::ProcessInfoCollectionInterface& processInfoCollection)
{
    // The collection is passed by reference and stays the caller's.
    return std::make_unique<CryptominingProtection::Providers::CommandLineProvider>(processInfoCollection);
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
