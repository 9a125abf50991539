#pragma once

// The agent's registration with a management server, as the agent core keeps it in reg.yml:
//
//   registration:
//     iscloud: false
//     server: https://mgmt.example:8443
//     clusterid: c1
//     tenantid: t1
//     zeromqgateway: {addresses: [tcp://gw1:5555, tcp://gw2:5555], publickey: ...}
//     zeromqclient: {publickey: ...}
//     deploymenttag: lab
//   oauth:
//     idp: {addr: ..., name: ...}
//     client: {id: ..., secret: ...}
//   id: agent-7
//
// Construction reads the file once (a missing file keeps the defaults: false and empty texts).
// Save reads the file afresh, writes every member (empty texts too; the gateway addresses as a
// whole sequence, so no stale address survives a shorter list) and saves it whole
// (ConfigFile::Save, mode 0600); keys the record does not hold stay as they were. Failures
// throw as ConfigFile.h says.

#include <string>
#include <vector>

namespace Zub {

struct RegConfig {
    RegConfig();
    void Load();
    void Save() const;

    bool isCloud = false;
    std::string server;
    std::string clusterId;
    std::string tenantId;
    std::vector<std::string> gatewayAddresses;
    std::string gatewayPublicKey;
    std::string clientPublicKey;
    std::string deploymentTag;
    std::string idpAddr;
    std::string idpName;
    std::string clientId;
    std::string clientSecret;
    std::string id;
};

}  // namespace Zub
