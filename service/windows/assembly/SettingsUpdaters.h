#pragma once

// The sixteen settings updaters of the service and the recovery that the build insists on before
// it creates anything that reads a setting.
//
//   ConfigurationUpdaters updaters = CreateConfigurationUpdaters(dataFolder, encryptorFactory);
//   RecoverConfiguration(updaters);   // throws "Failed to recover configuration file"
//   const auto settings = updaters.tervalis->GetConfiguration();   // the one committed document
//
// The record is the updates subsystem's, completed here with the machine-learning settings
// updater (file "ml_analysis.xml", fall-back its ".backup" copy): the six settings documents fall
// back to their ".backup" copies, the ten lists to the defaults carried in the program.

#include <string>

#include "common/crypto/EncryptorFactoryInterface.h"
#include "updates/ConfigurationUpdaters.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

inline constexpr const char* MLAnalysisFileName = "ml_analysis.xml";

// All sixteen updaters over the files of the data folder (Windows form). The factory must
// outlive them.
ConfigurationUpdaters CreateConfigurationUpdaters(const std::wstring& dataFolder,
                                                  const EncryptorFactoryInterface& encryptorFactory);

// "Tervalis" recovered and committed, its OldConfigRetention handed to the updaters that follow
// it, then all sixteen recovered in table order; nothing else is committed. At the first
// document that neither its file nor its fall-back gives, logs "Config file resilience failed:
// <name>" at critical and throws std::runtime_error("Failed to recover configuration file").
void RecoverConfiguration(ConfigurationUpdaters& updaters);

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
