/*
 * Lets a test check when ciphers are made relative to other calls written to the same log. Both
 * create methods record the data's size, then return a cipher that holds its own copy of the data;
 * the two other strings are ignored. The factory shares ownership of the log, so the entry its
 * destructor makes can still be read afterwards.
 */
#pragma once

// Test double of EncryptorFactoryInterface: its ciphers hand the data back unchanged; it records
// each cipher it makes ("EncryptorFactory::CreateEncryptor <data size>", also CreateDecryptor)
// and its destruction ("~EncryptorFactory") into an optional shared log.

#include "common/crypto/EncryptorFactoryInterface.h"
#include "common/testing/SharedCallLog.h"

#include <memory>
#include <string>

namespace Morvane::Dravik::Common::Testing {

class RecordingEncryptorFactory final : public Tervalis::EncryptorFactoryInterface {
public:
    explicit RecordingEncryptorFactory(std::shared_ptr<Morvane::Testing::SharedCallLog> log = nullptr)
        : log_(std::move(log))
    {
    }
    ~RecordingEncryptorFactory() override { Morvane::Testing::RecordCall(log_, "~EncryptorFactory"); }

    std::unique_ptr<Tervalis::EncryptorInterface> CreateEncryptor(const std::string& data, const std::string&,
                                                                  const std::string&) const override
    {
        Morvane::Testing::RecordCall(log_, "EncryptorFactory::CreateEncryptor " + std::to_string(data.size()));
        return std::make_unique<PassThrough>(data);
    }
    std::unique_ptr<Tervalis::EncryptorInterface> CreateDecryptor(const std::string& data, const std::string&,
                                                                  const std::string&) const override
    {
        Morvane::Testing::RecordCall(log_, "EncryptorFactory::CreateDecryptor " + std::to_string(data.size()));
        return std::make_unique<PassThrough>(data);
    }

private:
    // Declared below its uses, which compiles because member function bodies see the whole class.
    class PassThrough final : public Tervalis::EncryptorInterface {
    public:
        explicit PassThrough(std::string data) : data_(std::move(data)) {}
        // Returns a copy and leaves data_ in place, so a second call gives the same bytes.
        std::string Process() override { return data_; }

    private:
        std::string data_;
    };

    std::shared_ptr<Morvane::Testing::SharedCallLog> log_;
};

}  // namespace Morvane::Dravik::Common::Testing
