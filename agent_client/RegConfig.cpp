/*
 * Moves the registration record between its members and the "reg" file. Load and Save walk the
 * same table of key paths and member pointers, so a text added there is both read and written; the
 * flag, the first three texts and the addresses are spelled out in each method.
 */
#include "agent_client/RegConfig.h"

#include "agent_client/ConfigFile.h"
#include "agent_client/ConfigParserException.h"

#include <array>
#include <utility>

namespace Zub {

namespace {

constexpr const char* kAddresses = "registration/zeromqgateway/addresses";

// The eight texts after the addresses, in the order of the file's description.
std::array<std::pair<const char*, std::string RegConfig::*>, 8> TrailingTexts()
{
    return {{
        {"registration/zeromqgateway/publickey", &RegConfig::gatewayPublicKey},
        {"registration/zeromqclient/publickey", &RegConfig::clientPublicKey},
        {"registration/deploymenttag", &RegConfig::deploymentTag},
        {"oauth/idp/addr", &RegConfig::idpAddr},
        {"oauth/idp/name", &RegConfig::idpName},
        {"oauth/client/id", &RegConfig::clientId},
        {"oauth/client/secret", &RegConfig::clientSecret},
        {"id", &RegConfig::id},
    }};
}

}  // namespace

RegConfig::RegConfig()
{
    Load();
}

void RegConfig::Load()
{
    const std::unique_ptr<ConfigFile> file = ConfigFile::Open("reg");
    if (file->IsUndefined()) {
        // A record that was already filled keeps its old values when the file is undefined.
        return;
    }
    isCloud = file->GetBool("registration/iscloud", false);
    server = file->GetString("registration/server", "");
    clusterId = file->GetString("registration/clusterid", "");
    tenantId = file->GetString("registration/tenantid", "");
    // Without this a second Load would append the addresses to those already held.
    gatewayAddresses.clear();
    // The length of the sequence is not asked for: elements are read by index until GetString,
    // given no default here, throws. With two addresses, [0] and [1] are stored and [2] ends the
    // loop.
    for (std::size_t index = 0;; ++index) {
        try {
            gatewayAddresses.push_back(
                file->GetString(std::string(kAddresses) + "[" + std::to_string(index) + "]"));
        } catch (const ConfigParserException&) {
            break;
        }
    }
    for (const auto& [keyPath, member] : TrailingTexts()) {
        this->*member = file->GetString(keyPath, "");
    }
}

void RegConfig::Save() const
{
    const std::unique_ptr<ConfigFile> file = ConfigFile::Open("reg");
    file->SetBool("registration/iscloud", isCloud);
    file->SetString("registration/server", server);
    file->SetString("registration/clusterid", clusterId);
    file->SetString("registration/tenantid", tenantId);
    file->SetStrings(kAddresses, gatewayAddresses);
    for (const auto& [keyPath, member] : TrailingTexts()) {
        file->SetString(keyPath, this->*member);
    }
    file->Save();
}

}  // namespace Zub
