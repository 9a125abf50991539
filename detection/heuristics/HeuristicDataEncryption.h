#pragma once

// Detects a write that turns structured bytes into bytes that look random: a chi-square test of
// the byte values of the last `window` written bytes, before and after the write. It fires when
// the old bytes score at least `minimumChiBefore` and the new ones at most `maximumChiAfter`,
// and then counts the file as tampered.
//
//   HeuristicDataEncryption heuristic("Data Encryption", 100, 400, 400, 300);
//
// Writes of `minimumLength` bytes or fewer and files already counted are skipped without a log
// line. Keeps nothing between calls.

#include "detection/heuristics/Heuristic.h"

#include <cstdint>

namespace Morvane::Dravik::Tervalis::Detection {

class HeuristicDataEncryption final : public Heuristic {
public:
    HeuristicDataEncryption(std::string name, std::uint64_t minimumLength, std::uint64_t window,
                            std::uint64_t minimumChiBefore, std::uint64_t maximumChiAfter);

    bool OnDataChange(ConnectionStateInterface& state, const std::wstring& path, const std::string& oldData,
                      const std::string& newData, std::uint64_t offset, std::uint64_t length,
                      HeuristicResult& result) override;
    bool OnDataChange(ProcessStateInterface& state, const std::wstring& path, const std::string& oldData,
                      const std::string& newData, std::uint64_t offset, std::uint64_t length,
                      HeuristicResult& result) override;

private:
    template <class Accessor>
    bool Test(HeuristicsStateInterface<Accessor>& state, const std::wstring& path, const std::string& oldData,
              const std::string& newData, std::uint64_t offset, std::uint64_t length, HeuristicResult& result);

    std::uint64_t minimumLength_;
    std::uint64_t window_;
    std::uint64_t minimumChiBefore_;
    std::uint64_t maximumChiAfter_;
};

}  // namespace Morvane::Dravik::Tervalis::Detection
