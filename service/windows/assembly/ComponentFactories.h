#pragma once

// The builder's small factories: each creates one object, passes its arguments on to the
// constructor (an argument the object takes over is moved in) and adds nothing but the
// constants and conversions named here. None of them logs.
//
//   auto list = CreateFilteringListUpdater<Cfg::PathFilteringList>("UserExclusionList", path, embedded, factory);
//   auto commandLines = CreateCommandLineProvider(processInfoCollection);

#include <memory>
#include <string>

#include "common/crypto/EncryptorFactoryInterface.h"
#include "cryptomining/providers/CommandLineProvider.h"
#include "updates/DefaultXML.h"
#include "updates/FilteringListUpdater.h"
#include "updates/HashListHandler.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

// A list updater at version 0, with no document, no pending update and its keep-old-values
// flag clear; it loads and saves its documents as "TervalisFilteringList" documents.
template <class List>
std::unique_ptr<FilteringListUpdater<List>> CreateFilteringListUpdater(std::string name, std::wstring filePath,
                                                                       std::unique_ptr<DefaultXMLInterface> fallBack,
                                                                       const EncryptorFactoryInterface& encryptorFactory)
{
    return std::make_unique<FilteringListUpdater<List>>(std::move(name), std::move(filePath), std::move(fallBack),
                                                        encryptorFactory);
}

// The fall-back source of a settings document: the file at the path.
std::unique_ptr<DefaultXMLInterface> CreateDefaultXMLFile(std::wstring path);

// Shared by the components that ask for untrusted signers; empty until its list commits.
std::shared_ptr<HashListHandler> CreateHashListHandler();

// The "Command line" matcher provider: a process's command line from the collection, searched
// for each pattern anywhere in it.
std::unique_ptr<CryptominingProtection::Providers::CommandLineProvider> CreateCommandLineProvider(
    Protection::ProcessInfoCollectionInterface& processInfoCollection);

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
