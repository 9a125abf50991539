/*
 * Compares the byte spread of a written range before and after the write to notice structured data
 * turning into random-looking data. Both OnDataChange overloads lead to Test, which rules out
 * unsuitable writes, scores the same window of the old and new buffers with ByteChiSquare, and
 * lets the state decide once both limits are met.
 */
#include "detection/heuristics/HeuristicDataEncryption.h"

#include "common/logging/Logger.h"
#include "detection/heuristics/ChiSquare.h"

namespace Morvane::Dravik::Tervalis::Detection {

namespace {

// Gives a view of [start, end) without copying; the caller must have checked that end lies within
// data.
std::span<const std::uint8_t> Bytes(const std::string& data, std::uint64_t start, std::uint64_t end)
{
    return {reinterpret_cast<const std::uint8_t*>(data.data()) + start, static_cast<std::size_t>(end - start)};
}

}  // namespace

HeuristicDataEncryption::HeuristicDataEncryption(std::string name, std::uint64_t minimumLength, std::uint64_t window,
                                                 std::uint64_t minimumChiBefore, std::uint64_t maximumChiAfter)
    : Heuristic(std::move(name)), minimumLength_(minimumLength), window_(window), minimumChiBefore_(minimumChiBefore),
      maximumChiAfter_(maximumChiAfter)
{
}

bool HeuristicDataEncryption::OnDataChange(ConnectionStateInterface& state, const std::wstring& path,
                                           const std::string& oldData, const std::string& newData,
                                           std::uint64_t offset, std::uint64_t length, HeuristicResult& result)
{
    return Test(state, path, oldData, newData, offset, length, result);
}

bool HeuristicDataEncryption::OnDataChange(ProcessStateInterface& state, const std::wstring& path,
                                           const std::string& oldData, const std::string& newData,
                                           std::uint64_t offset, std::uint64_t length, HeuristicResult& result)
{
    return Test(state, path, oldData, newData, offset, length, result);
}

template <class Accessor>
bool HeuristicDataEncryption::Test(HeuristicsStateInterface<Accessor>& state, const std::wstring& path,
                                   const std::string& oldData, const std::string& newData, std::uint64_t offset,
                                   std::uint64_t length, HeuristicResult& result)
{
    if (state.IsFileTempered(path) || length <= minimumLength_) {
        return false;
    }
    // The engine hands over buffers that hold the written range; a range beyond them is not tested.
    if (offset > newData.size() || length > newData.size() - offset || offset + length > oldData.size()) {
        // The order matters: once offset is known to be within newData the subtraction cannot
        // wrap, and once length fits as well, offset + length cannot overflow.
        return false;
    }
    const std::uint64_t end = offset + length;
    // With a window of 400, a write of 1000 bytes at offset 200 is tested from 800 to 1200, and
    // one of 250 bytes from 200 to 450.
    const std::uint64_t start = length < window_ ? offset : end - window_;
    const float chiBefore = ByteChiSquare(Bytes(oldData, start, end));
    const float chiAfter = ByteChiSquare(Bytes(newData, start, end));
    LOG_INFO << RunLine(state.GetAccessor(), path) << ": [Offset: '" << start << "' to '" << end << "', Chi: '"
             << chiBefore << "' -> '" << chiAfter << "']";
    // With limits of 400 and 300, a change from 102000 to 255 passes. A score that is not a
    // number, as from a window of 0, fails both comparisons.
    if (chiBefore >= static_cast<float>(minimumChiBefore_) && chiAfter <= static_cast<float>(maximumChiAfter_)) {
        // Written before the state answers, so result can be set although false is returned.
        result = HeuristicType::Encryption;
        return state.AddTemperedFile(path, *this);
    }
    return false;
}

}  // namespace Morvane::Dravik::Tervalis::Detection
