#pragma once

// The shape shared by the settings-document updaters: a document type T read and written with
// its bound functions (validated against its schema from the data folder), and an update
// payload type that is applied to a copy of the current document.
//
//   class VendorProtectionUpdater : public SettingsUpdater<Cfg::VendorProtection, Cfg::VendorProtectionUpdate> {
//       std::unique_ptr<Cfg::VendorProtection> ApplyUpdate(const Cfg::VendorProtection&, const Cfg::VendorProtectionUpdate&) override;
//   };
//
// ValidateUpdate: the text loads as a payload whose values IsValidPayload takes. AcceptUpdate: false without a current document
// or without a payload; otherwise the document that ApplyUpdate builds becomes pending.

#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "config/xml/NamespaceMap.h"
#include "config/xml/XmlBinding.h"
#include "updates/XMLFileUpdater.h"

namespace Morvane::Dravik::Tervalis {

template <class T, class Payload>
class SettingsUpdater : public XMLFileUpdater<T> {
public:
    SettingsUpdater(std::string name, std::wstring filePath, std::unique_ptr<DefaultXMLInterface> defaultSource,
                    const EncryptorFactoryInterface& encryptorFactory, NamespaceMap namespaces,
                    std::string rootElement)
        : XMLFileUpdater<T>(std::move(name), std::move(filePath), std::move(defaultSource), encryptorFactory),
          namespaces_(std::move(namespaces)),
          rootElement_(std::move(rootElement))
    {
    }

    bool ValidateUpdate(std::string update) override
    {
        const std::unique_ptr<Payload> payload = LoadPayload(std::move(update));
        return payload && IsValidPayload(*payload);
    }

    bool AcceptUpdate(std::string update) override
    {
        if (!this->GetConfiguration()) {
            return false;
        }
        const std::unique_ptr<Payload> payload = LoadPayload(std::move(update));
        if (!payload || !IsValidPayload(*payload)) {
            return false;
        }
        return this->AcceptBuiltDocument([this, &payload](const T& current) { return ApplyUpdate(current, *payload); });
    }

    std::unique_ptr<T> ParseConfiguration(std::istream& input) override
    {
        return LoadXml<T>(input, this->SchemaFolder());
    }

    bool SerializeDocument(std::ostream& output, const T& document) override
    {
        return SaveXml(output, document, namespaces_, rootElement_);
    }

protected:
    // Checks of the payload's values beyond its schema; false (with an error logged) refuses it.
    virtual bool IsValidPayload(const Payload& /*payload*/) const { return true; }
    // The new document: a copy of current with the payload applied; may throw.
    virtual std::unique_ptr<T> ApplyUpdate(const T& current, const Payload& payload) = 0;

private:
    std::unique_ptr<Payload> LoadPayload(std::string update)
    {
        std::istringstream stream(std::move(update));
        return LoadXml<Payload>(stream, this->SchemaFolder());
    }

    const NamespaceMap namespaces_;
    const std::string rootElement_;
};

}  // namespace Morvane::Dravik::Tervalis
