#pragma once

// Fall-back sources of the configuration updaters: where a document comes from when its file
// is missing or damaged. Both give the enciphered form of a settings file (SettingsCipher.h),
// enciphered with the built-in key.
//
//   DefaultXMLFile backup(L"C:\\ProgramData\\Morvane\\Tervalis\\.backup\\tervalis.xml");
//   auto embedded = MakeDefaultXMLEmbed(std::begin(DefaultUserExclusionList), std::end(DefaultUserExclusionList));
//   std::unique_ptr<std::istream> stream = backup.Open();   // failed state: no document

#include <fstream>
#include <istream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/fs/PathMapping.h"

namespace Morvane::Dravik::Tervalis {

class DefaultXMLInterface {
public:
    virtual ~DefaultXMLInterface() = default;
    // A new stream over the fall-back document; in the failed state when there is none.
    virtual std::unique_ptr<std::istream> Open() const = 0;
};

// A file that the installation put in place (the data folder's ".backup" copies).
class DefaultXMLFile final : public DefaultXMLInterface {
public:
    explicit DefaultXMLFile(std::wstring path) : path_(std::move(path)) {}

    std::unique_ptr<std::istream> Open() const override
    {
        auto stream = std::make_unique<std::ifstream>();
        if (const auto native = Platform::Fs::ToNativePath(path_)) {
            stream->open(*native, std::ios::binary);
        } else {
            stream->setstate(std::ios::failbit);
        }
        return stream;
    }

    const std::wstring& Path() const { return path_; }

private:
    std::wstring path_;
};

// Bytes carried in the program image.
template <class Iterator>
class DefaultXMLEmbed final : public DefaultXMLInterface {
public:
    DefaultXMLEmbed(Iterator begin, Iterator end) : begin_(begin), end_(end) {}

    std::unique_ptr<std::istream> Open() const override
    {
        return std::make_unique<std::istringstream>(std::string(begin_, end_));
    }

private:
    Iterator begin_;
    Iterator end_;
};

template <class Iterator>
std::unique_ptr<DefaultXMLInterface> MakeDefaultXMLEmbed(Iterator begin, Iterator end)
{
    return std::make_unique<DefaultXMLEmbed<Iterator>>(begin, end);
}

}  // namespace Morvane::Dravik::Tervalis
