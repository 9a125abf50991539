/*
 * Tests the user-mode versions of several kernel-style helpers: waitable events and mutexes,
 * reference-counted objects with containers, strings with a wide and a narrow form, GUIDs and
 * number parsing. The object tests share one global counter of destroyed objects, which their
 * fixture resets, and follow the reference counts step by step. Inserting a child adds the
 * container's reference to the creator's, so both must be given up before the child goes away.
 */
#include "kernel/win/framework/usermode/objects/Guid.h"
#include "kernel/win/framework/usermode/objects/KContainer.h"
#include "kernel/win/framework/usermode/objects/KEvent.h"
#include "kernel/win/framework/usermode/objects/KMutex.h"
#include "kernel/win/framework/usermode/objects/KString.h"
#include "kernel/win/framework/usermode/objects/ParseNumber.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace Morvane::Kernel;
using Morvane::Kernel::Shared::Guid;
using Morvane::Kernel::Shared::GuidValue;

namespace {

constexpr std::uint32_t kTimeout = 1460;
constexpr std::uint32_t kInvalidHandle = 6;
constexpr std::uint32_t kNotSupported = 50;
constexpr std::uint32_t kNotOwner = 288;

// ---- synchronisation objects

class HandlelessSync : public KSync {};

TEST(KernelSync, AnObjectWithoutHandleAnswersInvalidHandle)
{
    // Adds nothing to the base class, so these are the answers a derived type gives until it
    // supplies a handle and its own operations.
    HandlelessSync sync;
    EXPECT_EQ(sync.CheckHandle(), kInvalidHandle);
    EXPECT_EQ(sync.Wait(0), kInvalidHandle);
    EXPECT_EQ(sync.Signal(), kNotSupported);
    EXPECT_EQ(sync.WaitAlertable(), kNotSupported);
}

TEST(KernelSync, EventsFollowTheirResetMode)
{
    for (bool manual : {true, false}) {
        SCOPED_TRACE(manual ? "manual" : "auto");
        KEvent event(manual);
        EXPECT_EQ(event.CheckHandle(), 0u);
        EXPECT_EQ(event.Wait(0), kTimeout);
        EXPECT_EQ(event.Signal(), 0u);
        EXPECT_EQ(event.Wait(0), 0u);
        // A manual event stays signalled after a wait, while an automatic one is used up by the
        // first wait.
        EXPECT_EQ(event.Wait(0), manual ? 0u : kTimeout);
    }
    KEvent event(false);
    // The signal may come before or after the wait begins: the event keeps it until a wait takes
    // it, so the threads need no further ordering.
    std::thread signaller([&event] { event.Signal(); });
    EXPECT_EQ(event.WaitAlertable(), 0u);
    signaller.join();
}

TEST(KernelSync, MutexIsOwnedByOneThreadAtATime)
{
    KMutex mutex;
    EXPECT_EQ(mutex.Wait(0), 0u);
    EXPECT_EQ(mutex.Wait(kInfiniteWait), 0u);  // the owner may enter again
    std::uint32_t otherWait = 0;
    std::uint32_t otherSignal = 0;
    std::thread other([&] {
        // Waits for a limited time because the main thread keeps the mutex until after the join;
        // an endless wait would hang the test.
        otherWait = mutex.Wait(10);
        otherSignal = mutex.Signal();
    });
    other.join();
    EXPECT_EQ(otherWait, kTimeout);
    EXPECT_EQ(otherSignal, kNotOwner);
    // Two successful waits need two signals. The third finds no owner and is refused.
    EXPECT_EQ(mutex.Signal(), 0u);
    EXPECT_EQ(mutex.Signal(), 0u);
    EXPECT_EQ(mutex.Signal(), kNotOwner);
    EXPECT_EQ(mutex.WaitAlertable(), kNotSupported);
}

TEST(KernelSync, AnAbandonedMutexGoesToTheNextWaiter)
{
    KMutex mutex;
    std::thread owner([&mutex] { EXPECT_EQ(mutex.Wait(kInfiniteWait), 0u); });
    owner.join();  // ends without releasing it
    // Taking over an abandoned mutex reports plain success, so the new owner is not told that the
    // previous one ended while holding it.
    EXPECT_EQ(mutex.Wait(0), 0u);
    EXPECT_EQ(mutex.Signal(), 0u);  // the caller owns it now
}

// ---- reference-counted objects

int g_destroyed = 0;

class Counted : public KBaseObj {
public:
    explicit Counted(std::uint32_t type = 7) : KBaseObj(type) {}
    // Containers add to the same counter, so the expected totals include them.
    ~Counted() override { ++g_destroyed; }
};

class CountedContainer : public KContainer {
public:
    CountedContainer() : KContainer(2) {}
    ~CountedContainer() override { ++g_destroyed; }
};

class KernelObjects : public ::testing::Test {
protected:
    void SetUp() override { g_destroyed = 0; }
};

TEST_F(KernelObjects, ALiveObjectCarriesItsSignatureTypeAndOneReference)
{
    auto* object = new Counted(9);
    EXPECT_EQ(object->Signature(), kObjectSignature);
    EXPECT_EQ(object->Type(), 9u);
    EXPECT_EQ(object->ReferenceCount(), 1u);
    EXPECT_EQ(object->GetOwner(), nullptr);
    Counted other;
    // Objects are ordered by their addresses, not by type or content.
    EXPECT_EQ(object->IsLessThan(&other), object < static_cast<KBaseObj*>(&other));
    EXPECT_EQ(object->IsGreaterThan(&other), object > static_cast<KBaseObj*>(&other));
    KBaseObj::Release(object, true);
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(KernelObjects, ReleasingAChildKeepsItWhileTheContainerHoldsIt)
{
    auto* container = new CountedContainer;
    auto* child = new Counted;
    ASSERT_TRUE(container->Insert(child));
    EXPECT_FALSE(container->Insert(child));  // already owned
    // One reference from the creator and one from the container; the refused second insert added
    // none.
    EXPECT_EQ(child->ReferenceCount(), 2u);
    EXPECT_EQ(container->ChildCount(), 1u);

    KBaseObj::Release(child, true);  // the creator's reference
    EXPECT_EQ(child->ReferenceCount(), 1u);
    EXPECT_EQ(container->ReferenceCount(), 1u);  // the reference GetOwner took is dropped again
    EXPECT_EQ(g_destroyed, 0);

    KBaseObj::Release(container, true);  // the container releases its children
    EXPECT_EQ(g_destroyed, 2);
}

TEST_F(KernelObjects, TheLastReleaseOfALinkedChildUnlinksIt)
{
    auto* container = new CountedContainer;
    auto* first = new Counted;
    auto* second = new Counted;
    container->Insert(first);
    container->Insert(second);
    // Lowers the count from 2 to 1 without deleting anything. The Release that follows therefore
    // gives up the last reference and must unlink the child, or the container would keep a pointer
    // to a deleted object.
    first->Dereference();  // only the container's reference is left
    KBaseObj::Release(first, true);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(container->ChildCount(), 1u);
    EXPECT_EQ(container->ReferenceCount(), 1u);
    KBaseObj::Release(second, false);
    KBaseObj::Release(container, false);
    EXPECT_EQ(g_destroyed, 3);
}

TEST_F(KernelObjects, ObjectsOwnedElsewhereOutliveTheirLastReference)
{
    auto* container = new CountedContainer;
    Counted kept;
    // The object lives on the stack, so it must never be deleted. The flag lets its count go from
    // 2 to 1 here and to 0 with the container, without a delete.
    kept.SetFlags(kObjectOwnedElsewhere);
    container->Insert(&kept);
    kept.Dereference();
    KBaseObj::Release(container, true);
    EXPECT_EQ(g_destroyed, 1);  // the container only
    EXPECT_EQ(kept.ReferenceCount(), 0u);
    EXPECT_EQ(kept.GetOwner(), nullptr);
    EXPECT_EQ(kept.Signature(), kObjectSignature);
}

TEST_F(KernelObjects, DestroyingAChildLeavesItsContainer)
{
    auto* container = new CountedContainer;
    auto* child = new Counted;
    container->Insert(child);
    // Bypasses the counting altogether: the destructor itself takes the child out of the
    // container.
    delete child;
    EXPECT_EQ(container->ChildCount(), 0u);
    EXPECT_EQ(container->ReferenceCount(), 1u);
    KBaseObj::Release(container, true);
    EXPECT_EQ(g_destroyed, 2);
}

TEST_F(KernelObjects, AnOwnerWhoseCountReachedZeroIsNotRevived)
{
    auto* container = new CountedContainer;
    Counted child;
    child.SetFlags(kObjectOwnedElsewhere);
    container->Insert(&child);
    // The count is now 0 but the container still exists. GetOwner normally adds a reference, and
    // doing so here would hand out an object already on its way to destruction, so it answers
    // null.
    container->Dereference();
    EXPECT_EQ(child.GetOwner(), nullptr);
    EXPECT_EQ(container->ReferenceCount(), 0u);
    delete container;
}

// ---- counted strings

class FailingString : public KString {
public:
    using KString::KString;
    // Stands for exhausted memory in each allocation that reaches this override.
    void* Allocate(std::uint32_t) override { return nullptr; }
};

TEST(KernelString, WideAndNarrowFormsOfOneText)
{
    KString text(std::u16string_view(u"Vard\u00e9no"));
    // Length counts characters of the wide form, 7 here; the narrow form below needs 8 bytes
    // because the accented letter takes two in UTF-8.
    EXPECT_EQ(text.Length(), 7u);
    EXPECT_EQ(text.WideView(), u"Vard\u00e9no");
    // Only the form the text was made in exists at first; the other stays null until it is asked
    // for.
    EXPECT_EQ(text.NarrowText(), nullptr);
    text.ToNarrow();
    EXPECT_EQ(text.NarrowView(), "Vard\xc3\xa9no");
    const char* narrow = text.NarrowText();
    text.ToNarrow();
    EXPECT_EQ(text.NarrowText(), narrow);  // an existing narrow text stays

    KString formatted;
    formatted.Format("\\\\.\\Global\\%s%u", "VardenoControl", 10061u);
    EXPECT_EQ(formatted.NarrowView(), "\\\\.\\Global\\VardenoControl10061");
    EXPECT_EQ(formatted.WideText(), nullptr);
    formatted.ToWide();
    EXPECT_EQ(formatted.WideView(), u"\\\\.\\Global\\VardenoControl10061");
}

TEST(KernelString, FormatKeepsResultsUpTo4095Bytes)
{
    struct Case {
        std::size_t length;
        bool kept;
    };
    // A result of 4096 bytes or more is dropped whole rather than cut, and an empty result also
    // leaves no text. The old content is gone in every case.
    for (const Case c : {Case{4095, true}, Case{4096, false}, Case{5000, false}, Case{0, false}}) {
        KString text(std::u16string_view(u"old"));
        const std::string content(c.length, 'x');
        text.Format("%s", content.c_str());
        EXPECT_EQ(text.NarrowView().size(), c.kept ? c.length : 0u) << c.length;
        EXPECT_EQ(text.Length(), c.kept ? c.length : 0u);
        EXPECT_EQ(text.WideText(), nullptr);
    }
}

TEST(KernelString, FailedAllocationsLeaveTheTextAbsent)
{
    // Construction still allocates through the base (no override is reached from a constructor).
    FailingString text(std::u16string_view(u"abc"));
    ASSERT_EQ(text.WideView(), u"abc");
    text.ToNarrow();
    EXPECT_EQ(text.NarrowText(), nullptr);
    // The old wide text is discarded although the new one cannot be stored, so a failed Format
    // leaves the string empty.
    text.Format("%d", 5);
    EXPECT_EQ(text.NarrowText(), nullptr);
    EXPECT_EQ(text.WideText(), nullptr);
    EXPECT_EQ(text.Length(), 0u);
}

// ---- GUIDs

TEST(KernelGuid, TextFormAndByteOrder)
{
    const GuidValue value{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
    const Guid guid(value);
    EXPECT_EQ(guid.ToString(), "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(guid.ToWideString(), u"00112233-4455-6677-8899-AABBCCDDEEFF");

    GuidValue smaller = value;
    // Only the last byte differs, so the comparison has to run through all 16. In the final check
    // 0x100 is stored as 00 01 00 00 and 0x1 as 01 00 00 00, so the larger number sorts first.
    smaller.Data4[7] = 0xFE;
    EXPECT_TRUE(Guid(smaller) < guid);
    EXPECT_FALSE(guid < Guid(smaller));
    EXPECT_FALSE(guid < guid);

    // Data1 is compared in its stored (little-endian) byte order, as memcmp sees it.
    EXPECT_TRUE(Guid(GuidValue{0x100, 0, 0, {}}) < Guid(GuidValue{0x1, 0, 0, {}}));
}

// ---- numbers

TEST(KernelParseNumber, AutomaticAndFixedRadix)
{
    struct Case {
        const wchar_t* text;
        std::uint8_t radix;
        bool parsed;
        std::uint64_t value;
    };
    // Radix 10 also accepts a "0x" prefix or an "h" suffix, though not both; any other radix takes
    // digits only, so "0x10" stops at the x. Blanks around the number are allowed, blanks inside
    // are not. On failure the value holds what was read so far: "12 3" leaves 12, and the number
    // just above the 64-bit limit leaves its digits without the last one.
    const Case cases[] = {
        {L"  42 ", 10, true, 42},
        {L"2Ah", 10, true, 42},
        {L"2aH  ", 10, true, 42},
        {L"0x2A", 10, true, 42},
        {L"00X2a", 10, true, 42},
        {L"0x", 10, false, 0},
        {L"12 3", 10, false, 12},
        {L"4A", 10, false, 4},
        {L"18446744073709551615", 10, true, 18446744073709551615ull},
        {L"18446744073709551616", 10, false, 1844674407370955161ull},
        {L"0x2Ah", 10, false, 42},
        {L"1x2", 10, false, 1},
        {L"-1", 10, false, 0},
        {L"", 10, false, 0},
        {L"   ", 10, false, 0},
        {L"0x10", 16, false, 0},
        {L"ff", 16, true, 255},
        {L"1h", 16, false, 1},
        {L"z", 36, true, 35},
        {L"777", 8, true, 511},
    };
    for (const Case& c : cases) {
        // No case expects 99, so this also proves that the value is written when parsing fails or
        // the text is empty.
        std::uint64_t value = 99;
        EXPECT_EQ(ParseNumber(value, c.text, c.radix), c.parsed) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

}  // namespace
