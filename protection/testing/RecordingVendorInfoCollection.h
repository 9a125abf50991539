#pragma once

// Test double of VendorInfoCollectionInterface: records every call, keeps what was added, and
// answers the queries from its public members.
//
//   Testing::RecordingVendorInfoCollection vendors;
//   vendors.pathMask = VendorAnswer::RestrictedWrite;
//   ... the code under test ...
//   EXPECT_EQ(vendors.Calls(), (std::vector<std::string>{"GetVendorId Contoso", "AddRestrictedPath Contoso 2"}));
//   EXPECT_EQ(vendors.paths[L"Contoso"].front().first, L"C:\\Contoso\\*");
//
// Calls read "AddRestrictedPath <vendor> <count>", "AddRestrictedRegistryItem <vendor> <keys>
// <values>", "FindVendorAccess", "IsVendorProcess", "GetRestrictedPathMask <path>",
// "IsRestrictedKey <key>", "IsRestrictedValue <value>", "GetVendorId <vendor>", "Clear", texts in
// UTF-8. GetVendorId numbers names from 1 as the real collection does. Set the answers before
// the code under test runs.

#include "platform/text/TextConversion.h"
#include "protection/testing/CallLog.h"
#include "protection/vendors/VendorInfoCollectionInterface.h"

#include <map>
#include <mutex>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class RecordingVendorInfoCollection : public VendorInfoCollectionInterface, public CallLog {
public:
    void AddRestrictedPath(const std::wstring& vendor, RestrictedPathRange added) override
    {
        std::vector<RestrictedPath> list(added.begin(), added.end());
        Record("AddRestrictedPath " + Utf8(vendor) + " " + std::to_string(list.size()));
        std::lock_guard lock(mutex_);
        paths[vendor] = std::move(list);
    }
    void AddRestrictedRegistryItem(const std::wstring& vendor, TextRange addedKeys, TextRange addedValues) override
    {
        std::vector<std::wstring> keyList(addedKeys.begin(), addedKeys.end());
        std::vector<std::wstring> valueList(addedValues.begin(), addedValues.end());
        Record("AddRestrictedRegistryItem " + Utf8(vendor) + " " + std::to_string(keyList.size()) + " " +
               std::to_string(valueList.size()));
        std::lock_guard lock(mutex_);
        keys[vendor] = std::move(keyList);
        values[vendor] = std::move(valueList);
    }
    boost::optional<std::wstring> FindVendorAccess(const boost::optional<Common::Sha1Hash>&, const boost::optional<std::wstring>&,
                                                   const boost::optional<Common::Sha1Hash>&) override
    {
        Record("FindVendorAccess");
        return vendorName;
    }
    std::uint32_t IsVendorProcess(const boost::optional<Common::Sha1Hash>&, const boost::optional<Common::Sha1Hash>&,
                                  const boost::optional<std::wstring>&) override
    {
        Record("IsVendorProcess");
        return vendorProcess;
    }
    std::uint32_t GetRestrictedPathMask(const std::wstring& path) override
    {
        Record("GetRestrictedPathMask " + Utf8(path));
        return pathMask;
    }
    std::uint32_t IsRestrictedKey(const std::wstring& key) override
    {
        Record("IsRestrictedKey " + Utf8(key));
        return restrictedKey;
    }
    std::uint32_t IsRestrictedValue(const std::wstring& value) override
    {
        Record("IsRestrictedValue " + Utf8(value));
        return restrictedValue;
    }
    std::uint64_t GetVendorId(const std::wstring& vendor) override
    {
        Record("GetVendorId " + Utf8(vendor));
        std::lock_guard lock(mutex_);
        return ids_.try_emplace(vendor, ids_.size() + 1).first->second;
    }
    void Clear() override
    {
        Record("Clear");
        std::lock_guard lock(mutex_);
        paths.clear();
        keys.clear();
        values.clear();
    }

    boost::optional<std::wstring> vendorName;
    std::uint32_t vendorProcess = VendorAnswer::NotVendorItem;
    std::uint32_t pathMask = VendorAnswer::NotRestricted;
    std::uint32_t restrictedKey = VendorAnswer::NotVendorItem;
    std::uint32_t restrictedValue = VendorAnswer::NotVendorItem;
    // What the Add calls gave, by vendor; read them once the code under test is done.
    std::map<std::wstring, std::vector<RestrictedPath>> paths;
    std::map<std::wstring, std::vector<std::wstring>> keys;
    std::map<std::wstring, std::vector<std::wstring>> values;

private:
    static std::string Utf8(const std::wstring& text) { return Platform::Text::WideToUtf8(text); }

    std::mutex mutex_;
    std::map<std::wstring, std::uint64_t> ids_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
