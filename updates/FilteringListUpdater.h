#pragma once

// The updater of one filtering-list document: a path, hash or connection list (T), all ten
// saved as "TervalisFilteringList" with xsi:type naming the kind.
//
//   FilteringListUpdater<Cfg::PathFilteringList> exclusions(
//       "UserExclusionList", L"C:\\...\\user_exclusion_list.xml", MakeDefaultXMLEmbed(...), factory);
//
// A stored list of another kind than T does not load (the fall-back is taken).
// Payload: FilteringListUpdate. Path lists append each Add text as a path with Reason MANUAL
// (also one already listed) and then drop the entries whose Path equals some Remove text;
// hash and connection lists apply the texts as TextListDiff.h says. Comparison is exact.
// Old fields (only with the retain-old-fields flag, set for the four user path lists): the
// texts after the "Path" elements of a stored path list that no longer validates become the
// entries of the fall-back list, without reasons; a stored text with a "Hash" element keeps
// nothing.

#include <algorithm>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "config/types/FilteringList.h"
#include "config/types/FilteringListUpdate.h"
#include "updates/TextListDiff.h"
#include "updates/XMLFileUpdater.h"

namespace Morvane::Dravik::Tervalis {

// The prefix map of the list documents: "cfg" with "filtering_lists.xsd", then "common".
NamespaceMap FilteringListNamespaces();
inline constexpr const char* FilteringListRootElement = "TervalisFilteringList";

// The paths of the "Path" elements of a stored text (ConfigurationTokens.h); false when the
// text holds a "Hash" element (a hash list, whose entries are not carried).
bool CollectOldPaths(const std::string& text, std::vector<Cfg::PathInfo>& paths);

template <class T>
class FilteringListUpdater final : public XMLFileUpdater<T> {
public:
    FilteringListUpdater(std::string name, std::wstring filePath, std::unique_ptr<DefaultXMLInterface> defaultSource,
                         const EncryptorFactoryInterface& encryptorFactory)
        : XMLFileUpdater<T>(std::move(name), std::move(filePath), std::move(defaultSource), encryptorFactory)
    {
    }

    std::unique_ptr<T> ParseConfiguration(std::istream& input) override
    {
        std::unique_ptr<Cfg::FilteringList> list = Cfg::LoadFilteringList(input, this->SchemaFolder());
        if (!list || typeid(*list) != typeid(T)) {
            return nullptr;
        }
        return std::unique_ptr<T>(static_cast<T*>(list.release()));
    }

    bool SerializeDocument(std::ostream& output, const T& document) override
    {
        return Cfg::SaveFilteringList(output, document, FilteringListNamespaces(), FilteringListRootElement);
    }

    bool ValidateUpdate(std::string update) override { return LoadPayload(std::move(update)) != nullptr; }

    bool AcceptUpdate(std::string update) override
    {
        if (!this->GetConfiguration()) {
            return false;
        }
        const auto payload = LoadPayload(std::move(update));
        if (!payload) {
            return false;
        }
        return this->AcceptBuiltDocument([&payload](const T& current) {
            auto next = std::make_unique<T>(current);
            next->Version = payload->Version;
            ApplyItems(*next, payload->Items);
            return next;
        });
    }

    bool LoadOldConfigFields(const std::string& text) override
    {
        if (!this->RetainOldFields()) {
            return false;
        }
        std::vector<Cfg::PathInfo> paths;
        if (!CollectOldPaths(text, paths)) {
            return false;
        }
        oldPaths_ = std::move(paths);
        return true;
    }

    void ApplyOldConfigFields() override
    {
        if (!this->RetainOldFields()) {
            return;
        }
        if constexpr (std::is_same_v<T, Cfg::PathFilteringList>) {
            this->ModifyPending([this](T& pending) { pending.PathInfos = std::move(oldPaths_); });
            oldPaths_.clear();
        }
    }

private:
    std::unique_ptr<Cfg::FilteringListUpdate> LoadPayload(std::string update)
    {
        std::istringstream stream(std::move(update));
        return Cfg::LoadFilteringListUpdate(stream, this->SchemaFolder());
    }

    static void ApplyItems(Cfg::PathFilteringList& list, const Cfg::StringDiff& items)
    {
        for (const auto& path : items.Add) {
            list.PathInfos.push_back(Cfg::PathInfo{path, Cfg::FilterReason::MANUAL});
        }
        std::erase_if(list.PathInfos, [&items](const Cfg::PathInfo& entry) {
            return std::find(items.Remove.begin(), items.Remove.end(), entry.Path) != items.Remove.end();
        });
    }
    static void ApplyItems(Cfg::HashFilteringList& list, const Cfg::StringDiff& items)
    {
        ApplyTextDiff(list.Hash, items);
    }
    static void ApplyItems(Cfg::ConnectionFilteringList& list, const Cfg::StringDiff& items)
    {
        ApplyTextDiff(list.Connection, items);
    }

    std::vector<Cfg::PathInfo> oldPaths_;
};

// Compiled once, with their bases, in FilteringListUpdater.cpp.
extern template class XMLUpdater<Cfg::PathFilteringList>;
extern template class XMLUpdater<Cfg::HashFilteringList>;
extern template class XMLUpdater<Cfg::ConnectionFilteringList>;
extern template class XMLFileUpdater<Cfg::PathFilteringList>;
extern template class XMLFileUpdater<Cfg::HashFilteringList>;
extern template class XMLFileUpdater<Cfg::ConnectionFilteringList>;
extern template class FilteringListUpdater<Cfg::PathFilteringList>;
extern template class FilteringListUpdater<Cfg::HashFilteringList>;
extern template class FilteringListUpdater<Cfg::ConnectionFilteringList>;

}  // namespace Morvane::Dravik::Tervalis
