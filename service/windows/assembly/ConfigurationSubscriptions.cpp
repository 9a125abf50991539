#include "service/windows/assembly/ConfigurationSubscriptions.h"

#include <stdexcept>
#include <string>

namespace Morvane::Dravik::Tervalis::Backend::Windows {

namespace {

// The monitor's member as a follower of the document type; a member that does not follow it is
// a wiring fault of the build.
template <class Document, class Member>
UpdatableInterface<Document>& FollowerOf(Member& member, const char* name)
{
    auto* follower = dynamic_cast<UpdatableInterface<Document>*>(&member);
    if (follower == nullptr) {
        throw std::invalid_argument(std::string("The monitor's ") + name + " does not follow its settings");
    }
    return *follower;
}

}  // namespace

ConfigurationSubscriptions::ConfigurationSubscriptions(const ConfigurationSubscriptionTargets& targets)
    : targets_(targets),
      fileMonitorForFileProtection_(
          FollowerOf<Protection::Cfg::FileProtection>(targets.monitor.GetFileMonitor(), "file monitor")),
      fileMonitorForSelfDefense_(
          FollowerOf<Protection::Cfg::SelfDefense>(targets.monitor.GetFileMonitor(), "file monitor")),
      fileMonitorForVendorProtection_(
          FollowerOf<Protection::Cfg::VendorProtection>(targets.monitor.GetFileMonitor(), "file monitor")),
      processMonitor_(targets.monitor.GetProcessMonitor()),
      registryMonitorForSelfDefense_(
          FollowerOf<Protection::Cfg::SelfDefense>(targets.monitor.GetRegistryMonitor(), "registry monitor")),
      registryMonitorForVendorProtection_(
          FollowerOf<Protection::Cfg::VendorProtection>(targets.monitor.GetRegistryMonitor(), "registry monitor")),
      stackTraceHandler_(FollowerOf<ML::Cfg::MLAnalysis>(targets.monitor.GetStackTraceHandler(), "stack-trace handler"))
{
}

void ConfigurationSubscriptions::OnTervalisSettingsChanged(std::shared_ptr<Cfg::Tervalis>, std::shared_ptr<Cfg::Tervalis>) {}
void ConfigurationSubscriptions::OnFileProtectionSettingsChanged(std::shared_ptr<Protection::Cfg::FileProtection>,
                                                                 std::shared_ptr<Protection::Cfg::FileProtection>)
{
}
void ConfigurationSubscriptions::OnSelfDefenseSettingsChanged(std::shared_ptr<Protection::Cfg::SelfDefense>,
                                                              std::shared_ptr<Protection::Cfg::SelfDefense>)
{
}
void ConfigurationSubscriptions::OnVendorProtectionSettingsChanged(std::shared_ptr<Protection::Cfg::VendorProtection>,
                                                                   std::shared_ptr<Protection::Cfg::VendorProtection>)
{
}
void ConfigurationSubscriptions::OnCryptominerRulesChanged(std::shared_ptr<CryptominerRules>, std::shared_ptr<CryptominerRules>) {}
void ConfigurationSubscriptions::OnMLAnalysisChanged(std::shared_ptr<ML::Cfg::MLAnalysis>, std::shared_ptr<ML::Cfg::MLAnalysis>) {}
void ConfigurationSubscriptions::OnUntrustedSignersChanged(std::shared_ptr<Cfg::HashFilteringList>,
                                                           std::shared_ptr<Cfg::HashFilteringList>)
{
}
void ConfigurationSubscriptions::ApplySnapshotSizeChange(const std::shared_ptr<Cfg::Tervalis>&,
                                                         const std::shared_ptr<Cfg::Tervalis>&)
{
}
std::optional<std::uint32_t> ConfigurationSubscriptions::PreviousSizePercent(const std::shared_ptr<Cfg::Tervalis>&) const
{
    return std::nullopt;
}

void SubscribeConfigurationChanges(ConfigurationUpdaters&, const ConfigurationSubscriptionTargets&) {}
void SwitchDriverSession(const std::shared_ptr<Protection::SessionInterface>&, bool) {}
void RestartDriverSession(const std::shared_ptr<Protection::SessionInterface>&, const std::function<bool()>&) {}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
