#pragma once

// Fixed-width digest values (MD5, SHA-1, SHA-256) as the hash calculator hands them out.
//
//   Sha1Hash hash = HashFromHexString("A9993E364706816ABA3E25717850C26C9CD0D89D");
//   LOG_INFO << "Image hash: " << hash;          // 40 upper-case hexadecimal digits
//   std::unordered_set<Sha1Hash, boost::hash<Sha1Hash>> seen;
//
// A value owns its bytes on the heap; copies are deep, a moved-from or default-made value holds
// no bytes (and compares equal only to another value without bytes).

#include <boost/container_hash/hash.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <iterator>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string_view>

namespace Morvane::Dravik::Common {

// Storage policy: the digest bytes live in one heap array of exactly the digest's size.
struct HeapHashStorage {
    template <std::size_t Size>
    class Block {
    public:
        Block() noexcept = default;
        static Block Allocate()
        {
            Block block;
            block.bytes_ = std::make_unique<std::uint8_t[]>(Size);
            return block;
        }

        Block(const Block& other) : bytes_(other.bytes_ ? std::make_unique<std::uint8_t[]>(Size) : nullptr)
        {
            if (bytes_) {
                std::copy_n(other.bytes_.get(), Size, bytes_.get());
            }
        }
        Block(Block&&) noexcept = default;
        Block& operator=(const Block& other)
        {
            if (this != &other) {
                Block copy(other);
                bytes_ = std::move(copy.bytes_);
            }
            return *this;
        }
        Block& operator=(Block&&) noexcept = default;

        std::uint8_t* Data() noexcept { return bytes_.get(); }
        const std::uint8_t* Data() const noexcept { return bytes_.get(); }

    private:
        std::unique_ptr<std::uint8_t[]> bytes_;
    };
};

template <std::size_t Bits, class Storage>
class CryptoHash {
    static_assert(Bits % 8 == 0, "a digest is a whole number of bytes");

public:
    static constexpr std::size_t Size = Bits / 8;

    // A value without bytes.
    CryptoHash() noexcept = default;

    // Copies exactly Size bytes; any other length throws std::length_error.
    template <class Iterator>
    CryptoHash(Iterator first, Iterator last)
    {
        if (static_cast<std::size_t>(std::distance(first, last)) != Size) {
            throw std::length_error("Length iterated by hash iterators are incorrect.");
        }
        block_ = Block::Allocate();
        std::uint8_t* out = block_.Data();
        for (; first != last; ++first) {
            *out++ = static_cast<std::uint8_t>(*first);
        }
    }

    bool HasValue() const noexcept { return block_.Data() != nullptr; }
    // The first of Size bytes, or null for a value without bytes.
    const std::uint8_t* Data() const noexcept { return block_.Data(); }
    const std::uint8_t* begin() const noexcept { return block_.Data(); }
    const std::uint8_t* end() const noexcept { return HasValue() ? block_.Data() + Size : nullptr; }

    friend bool operator==(const CryptoHash& a, const CryptoHash& b) noexcept
    {
        if (!a.HasValue() || !b.HasValue()) {
            return a.HasValue() == b.HasValue();
        }
        return std::equal(a.begin(), a.end(), b.begin());
    }

    // boost::hash_range over the bytes, each as a value from 0 to 255.
    friend std::size_t hash_value(const CryptoHash& hash) noexcept
    {
        return boost::hash_range(hash.begin(), hash.end());
    }

private:
    using Block = typename Storage::template Block<Size>;
    Block block_;
};

using Md5Hash = CryptoHash<128, HeapHashStorage>;
using Sha1Hash = CryptoHash<160, HeapHashStorage>;
using Sha256Hash = CryptoHash<256, HeapHashStorage>;

// Writes each byte as two upper-case hexadecimal digits, first byte first. The stream is left in
// upper-case hexadecimal mode with fill '0'.
template <class Char, class Traits, std::size_t Bits, class Storage>
std::basic_ostream<Char, Traits>& WriteHashHex(std::basic_ostream<Char, Traits>& stream, const CryptoHash<Bits, Storage>& hash)
{
    stream << std::hex << std::uppercase << std::setfill(stream.widen('0'));
    for (std::uint8_t byte : hash) {
        stream << std::setw(2) << static_cast<unsigned>(byte);
    }
    return stream;
}

template <class Char, class Traits, std::size_t Bits, class Storage>
std::basic_ostream<Char, Traits>& operator<<(std::basic_ostream<Char, Traits>& stream, const CryptoHash<Bits, Storage>& hash)
{
    return WriteHashHex(stream, hash);
}

namespace HashText {

template <class Char>
int HexDigit(Char c)
{
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    throw std::out_of_range("hex representation out of range");
}

template <std::size_t Bits, class Char>
CryptoHash<Bits, HeapHashStorage> Parse(std::basic_string_view<Char> text)
{
    constexpr std::size_t size = Bits / 8;
    if (text.size() != 2 * size) {
        throw std::length_error("string representation of hash has incorrect length");
    }
    std::uint8_t bytes[size];
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(HexDigit(text[2 * i]) * 16 + HexDigit(text[2 * i + 1]));
    }
    return CryptoHash<Bits, HeapHashStorage>(bytes, bytes + size);
}

}  // namespace HashText

// Parses 2 * Bits / 8 hexadecimal digits (either letter case), high nibble first. A text of
// another length throws std::length_error, a character that is not a hexadecimal digit
// std::out_of_range.
template <std::size_t Bits = 160>
CryptoHash<Bits, HeapHashStorage> HashFromHexString(std::string_view text)
{
    return HashText::Parse<Bits>(text);
}

template <std::size_t Bits = 160>
CryptoHash<Bits, HeapHashStorage> HashFromHexString(std::wstring_view text)
{
    return HashText::Parse<Bits>(text);
}

}  // namespace Morvane::Dravik::Common

template <std::size_t Bits, class Storage>
struct std::hash<Morvane::Dravik::Common::CryptoHash<Bits, Storage>> {
    std::size_t operator()(const Morvane::Dravik::Common::CryptoHash<Bits, Storage>& hash) const noexcept
    {
        return hash_value(hash);
    }
};
