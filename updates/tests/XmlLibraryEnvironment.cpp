#include <gtest/gtest.h>

#include <memory>

#include "config/xml/XmlDocument.h"

namespace {

// The XML library is initialised once for the whole test program, as the service does.
class XmlLibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { scope_ = std::make_unique<Morvane::Dravik::XmlLibraryScope>(); }
    void TearDown() override { scope_.reset(); }

private:
    std::unique_ptr<Morvane::Dravik::XmlLibraryScope> scope_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new XmlLibraryEnvironment);

}  // namespace
