// Fuzz entry point for the deciphered text of a stored settings or list file: every updater
// class parses it and picks its old fields out of it, as a load does with a file that
// deciphers. Run over fixed inputs by the tests and built as the libFuzzer program
// settings_file_fuzzer by a clang build with MORVANE_FUZZ on.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/crypto/EncryptorFactory.h"
#include "config/xml/XmlDocument.h"
#include "updates/ConfigurationUpdaters.h"

namespace {

using namespace Morvane::Dravik::Tervalis;

template <class Updater>
void Feed(Updater& updater, const std::string& text)
{
    std::istringstream stream(text);
    updater.ParseConfiguration(stream);
    updater.SetRetainOldFields(true);
    updater.LoadOldConfigFields(text);
    updater.SetRetainOldFields(false);
    updater.LoadOldConfigFields(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Morvane::Dravik::XmlLibraryScope xml;
    static const EncryptorFactory factory;
    static ConfigurationUpdaters updaters = CreateConfigurationUpdaters(L"Z:\\nonexistent-settings-fuzz", factory);
    const std::string text(reinterpret_cast<const char*>(data), size);
    Feed(*updaters.tervalis, text);
    Feed(*updaters.fileProtection, text);
    Feed(*updaters.selfDefense, text);
    Feed(*updaters.vendorProtection, text);
    Feed(*updaters.cryptominerRules, text);
    Feed(*updaters.userExclusionList, text);
    Feed(*updaters.imageWhiteHashList, text);
    Feed(*updaters.userWhiteConnectionList, text);
    return 0;
}
