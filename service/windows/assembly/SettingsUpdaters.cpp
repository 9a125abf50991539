/*
 * Extends the common set of configuration updaters with the one for ml_analysis.xml and passes
 * loading on to the shared function.
 */
#include "service/windows/assembly/SettingsUpdaters.h"

#include "updates/MLAnalysisUpdater.h"
#include "service/windows/assembly/ComponentFactories.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

ConfigurationUpdaters CreateConfigurationUpdaters(const std::wstring& dataFolder,
                                                  const EncryptorFactoryInterface& encryptorFactory)
{
    // The qualified name selects the Tervalis function; this one has the same name and parameters.
    ConfigurationUpdaters updaters = Tervalis::CreateConfigurationUpdaters(dataFolder, encryptorFactory);
    std::wstring file = dataFolder;
    if (!file.empty() && file.back() != L'\\') {
        file += L'\\';
    }
    file += L"ml_analysis.xml";
    updaters.mlAnalysis = std::make_unique<ML::MLAnalysisUpdater>(
        std::move(file), CreateDefaultXMLFile(BackupFilePath(dataFolder, MLAnalysisFileName)), encryptorFactory);
    return updaters;
}

void RecoverConfiguration(ConfigurationUpdaters& updaters)
{
    LoadConfigurationUpdaters(updaters);
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
