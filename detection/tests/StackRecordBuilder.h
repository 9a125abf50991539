#pragma once

// Test helper: the bytes of a stack-trace record (contracts/vardeno/StackTraceInfo.h) with
// the module entries a test gives; the size field counts every byte unless the test sets it.
//
//   std::vector<std::uint8_t> bytes = StackRecordBuilder().Anomaly(2).Utf16(u"C:\\a.dll").Narrow("b.dll").Bytes();

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/vardeno/StackTraceInfo.h"

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class StackRecordBuilder {
public:
    StackRecordBuilder() : bytes_(Kernel::Vardeno::Dll::Api::kStackTraceFramesOffset, 0) {}

    StackRecordBuilder& Anomaly(std::uint16_t anomaly)
    {
        anomaly_ = anomaly;
        return *this;
    }
    StackRecordBuilder& Utf16(std::u16string_view name)
    {
        Entry(static_cast<std::uint16_t>(name.size() * 2), 0);
        for (const char16_t unit : name) {
            bytes_.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            bytes_.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
        return *this;
    }
    StackRecordBuilder& Narrow(std::string_view name)
    {
        Entry(static_cast<std::uint16_t>(name.size()), 1);
        bytes_.insert(bytes_.end(), name.begin(), name.end());
        return *this;
    }
    // An entry head only, with any length and flag.
    StackRecordBuilder& Entry(std::uint16_t length, std::uint16_t flag)
    {
        for (const std::uint16_t value : {length, flag}) {
            bytes_.push_back(static_cast<std::uint8_t>(value & 0xFF));
            bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
        }
        return *this;
    }
    StackRecordBuilder& Raw(std::string_view bytes)
    {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    StackRecordBuilder& SizeField(std::uint32_t size)
    {
        sizeField_ = size;
        return *this;
    }
    // Zero bytes appended after the size field has been taken (memory the record does not count).
    StackRecordBuilder& Padding(std::size_t bytes)
    {
        padding_ = bytes;
        return *this;
    }

    std::vector<std::uint8_t> Bytes() const
    {
        std::vector<std::uint8_t> bytes = bytes_;
        const auto size = sizeField_ ? *sizeField_ : static_cast<std::uint32_t>(bytes.size());
        auto& head = *reinterpret_cast<Kernel::Vardeno::Dll::Api::StackTraceInfo*>(Grown(bytes).data());
        head.Size.Set(size);
        head.Anomaly.Set(anomaly_);
        bytes.resize(bytes.size() + padding_, 0);
        return bytes;
    }

private:
    // At least the fixed 42 bytes, so that the head can be addressed.
    static std::vector<std::uint8_t>& Grown(std::vector<std::uint8_t>& bytes)
    {
        if (bytes.size() < Kernel::Vardeno::Dll::Api::kStackTraceFixedSize) {
            bytes.resize(Kernel::Vardeno::Dll::Api::kStackTraceFixedSize, 0);
        }
        return bytes;
    }

    std::vector<std::uint8_t> bytes_;
    std::uint16_t anomaly_ = 0;
    std::optional<std::uint32_t> sizeField_;
    std::size_t padding_ = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
