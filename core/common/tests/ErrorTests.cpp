/*
 * Exercises Error as a counted handle to a record, and the source locations those records carry.
 * Copies of an Error share one record, a cause hangs behind it as a further record, and giving a
 * cause to a shared record clones it first so that other holders see no change. The tests look
 * through the handle at the reference count, the slots and the table of operations by which each
 * kind of record answers for its own values. Allocation failures are produced by swapping the
 * record allocator for a limited scope.
 */
#include "core/common/Error.h"
#include "core/common/ErrorRecordKinds.h"
#include "core/common/ErrorText.h"
#include "core/common/ModuleTag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Morvane::Common::ErrorTests {

namespace {

// Takes a reference to the Error, because passing a copy would raise the very count being read.
std::uint32_t Count(const Error& error)
{
    return error.Record()->referenceCount;
}

// Asks the record's own operations for the text, so this works for every kind of record. The
// record is used unchecked, so the error must not be empty.
std::wstring MessageOf(const Error& error)
{
    std::wstring message;
    error.Record()->operations->GetMessageText(message, error.Record());
    return message;
}

std::string NamesOf(const Error& error)
{
    return error.Record()->operations->GetValueNames();
}

void* FailingAllocator(std::size_t) noexcept
{
    return nullptr;
}

// Makes every new record block fail for the life of the object.
struct ScopedAllocationFailure {
    // SetRecordAllocator hands back the allocator it replaces, which the destructor puts back.
    // Whatever needs a new record again must wait until this object's scope has ended.
    ScopedAllocationFailure() : previous(Detail::SetRecordAllocator(&FailingAllocator)) {}
    ~ScopedAllocationFailure() { Detail::SetRecordAllocator(previous); }
    Detail::RecordAllocator previous;
};

}  // namespace

TEST(ErrorObject, CodeZeroGivesTheEmptyError)
{
    // Code 0 means success, so no record is kept and the message is dropped. Next on an empty
    // error is empty too, which lets a loop over a chain end without a special case.
    const Error plain(MORVANE_ERROR_LOCATION(), 0);
    const Error withMessage(MORVANE_ERROR_LOCATION(), 0, L"ignored");
    for (const Error* error : {&plain, &withMessage}) {
        EXPECT_TRUE(error->IsEmpty());
        EXPECT_EQ(error->Code(), 0u);
        EXPECT_TRUE(error->Next().IsEmpty());
    }
}

TEST(ErrorObject, MessagesAreCopiedIntoTheRecord)
{
    std::wstring wide = L"wide text";
    std::string narrow = "narrow \xE9";
    const Error fromWide(MORVANE_ERROR_LOCATION(), 1, wide.c_str());
    const Error fromNarrow(MORVANE_ERROR_LOCATION(), 1, narrow.c_str());
    // Overwrites the source texts at the same length. A record that had only kept pointers to them
    // would now read as a row of x characters.
    wide.assign(wide.size(), L'x');
    narrow.assign(narrow.size(), 'x');

    EXPECT_EQ(MessageOf(fromWide), L"wide text");
    // Each byte becomes one character of the same value.
    EXPECT_EQ(MessageOf(fromNarrow), L"narrow \u00E9");
    EXPECT_EQ(Count(fromWide), 1u);
}

TEST(ErrorObject, NullAndEmptyMessagesDiffer)
{
    // The cast chooses the narrow overload; a bare nullptr would fit the wide one equally well.
    const Error null(MORVANE_ERROR_LOCATION(), 1, static_cast<const char*>(nullptr));
    const Error empty(MORVANE_ERROR_LOCATION(), 1, "");
    EXPECT_EQ(null.Record()->Slots()[0], 0u);
    EXPECT_NE(empty.Record()->Slots()[0], 0u);
    // An empty narrow text still stores its terminator, one byte more than no text at all. The
    // difference shows only in the slot and the size, since both give an empty message.
    EXPECT_EQ(null.Record()->size + 1, empty.Record()->size);
    EXPECT_EQ(MessageOf(null), L"");
    EXPECT_EQ(MessageOf(empty), L"");
}

TEST(ErrorObject, WindowsErrorsBecomeHResults)
{
    struct Case {
        std::uint32_t win32;
        std::uint32_t hresult;
    };
    // A positive code keeps its low 16 bits under 0x80070000: 0x12345 becomes 0x2345 and then
    // 0x80072345. Zero and values with the top bit set pass through unchanged, so an HRESULT
    // handed in by mistake is not wrapped twice.
    const std::vector<Case> cases{
        {2, 0x80070002}, {0x12345, 0x80072345}, {0, 0}, {0x80070005, 0x80070005}, {0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        Error error(MORVANE_ERROR_LOCATION(), 1, L"failed");
        error.AddWindowsError(c.win32);
        const Error cause = error.Next();
        // Even code 0 yields a cause record here, unlike an Error constructed with code 0.
        ASSERT_FALSE(cause.IsEmpty()) << c.win32;
        EXPECT_EQ(cause.Code(), kErrorWindowsErrorRecord);
        EXPECT_EQ(cause.Record()->operations->GetIntegerValue(cause.Record(), "code"), std::uint64_t{c.hresult})
            << std::hex << c.win32;
        EXPECT_STREQ(cause.Record()->location.function, "Common::Error::AddWindowsError");
    }
}

TEST(ErrorObject, WindowsErrorRecordAnswersItsValues)
{
    Error error(MORVANE_ERROR_LOCATION(), 1);
    error.AddHResult(0x80070002);
    const Error cause = error.Next();
    const ErrorRecord* record = cause.Record();
    EXPECT_STREQ(record->location.function, "Common::Error::AddHResult");
    EXPECT_EQ(NamesOf(cause), "code,$module");
    EXPECT_EQ(record->operations->GetIntegerValue(record, "code"), 0x80070002u);
    // Names are case-sensitive, and an unknown integer name answers 0, which looks the same as a
    // stored zero.
    EXPECT_EQ(record->operations->GetIntegerValue(record, "Code"), 0u);
    EXPECT_EQ(MessageOf(cause), L"The system cannot find the file specified");
}

TEST(ErrorObject, AddHResultOnAnEmptyErrorMakesTheFirstRecord)
{
    Error error;
    // With no record to attach to, the cause becomes the error itself. Its Code is then the code
    // of the record kind, and the HRESULT is reached only through the "code" value.
    error.AddHResult(0x80004005);
    EXPECT_EQ(error.Code(), kErrorWindowsErrorRecord);
    EXPECT_TRUE(error.Next().IsEmpty());
    EXPECT_EQ(Count(error), 1u);
}

TEST(ErrorObject, ASecondCauseReplacesAndReleasesTheFirst)
{
    Error error(MORVANE_ERROR_LOCATION(), 1);
    error.AddWindowsError(2);
    const Error first = error.Next();
    // One reference belongs to the chain and one to this local; replacing the cause drops the
    // chain's.
    EXPECT_EQ(Count(first), 2u);
    error.AddWindowsError(5);
    EXPECT_EQ(Count(first), 1u);
    // In this kind of record the size field holds the HRESULT, not a byte count.
    EXPECT_EQ(error.Next().Record()->size, 0x80070005u);
    EXPECT_TRUE(error.Next().Next().IsEmpty());
}

TEST(ErrorObject, ACauseOnASharedRecordClonesIt)
{
    Error original(MORVANE_ERROR_LOCATION(), 7, L"shared");
    const Error copy = original;
    EXPECT_EQ(Count(copy), 2u);

    // Both handles point to one record at this moment. Linking the cause into it directly would
    // make the cause appear in the copy as well.
    original.AddWindowsError(5);

    EXPECT_NE(original.Record(), copy.Record());
    EXPECT_TRUE(copy.Next().IsEmpty());
    EXPECT_EQ(Count(copy), 1u);
    EXPECT_EQ(Count(original), 1u);
    EXPECT_EQ(original.Code(), 7u);
    EXPECT_EQ(MessageOf(original), L"shared");
    EXPECT_EQ(original.Next().Code(), kErrorWindowsErrorRecord);
}

TEST(ErrorObject, AClonedRecordOutlivesItsOriginal)
{
    auto clone = std::make_unique<Error>();
    {
        Error original =
            MakeSourceTargetError(MORVANE_ERROR_LOCATION(), 3, L"move failed", L"C:\\from", L"D:\\to");
        *clone = original;
        // The assignment left two holders, so this call clones. The original record then goes away
        // at the end of the block, and any text pointer in the clone that still led into it would
        // dangle.
        clone->AddWindowsError(5);
    }
    const ErrorRecord* record = clone->Record();
    EXPECT_EQ(Count(*clone), 1u);
    EXPECT_EQ(MessageOf(*clone), L"move failed");
    EXPECT_STREQ(record->operations->GetWideTextValue(record, "source"), L"C:\\from");
    EXPECT_STREQ(record->operations->GetWideTextValue(record, "target"), L"D:\\to");
}

TEST(ErrorObject, ReleaseStopsAtARecordThatIsStillHeld)
{
    Error error(MORVANE_ERROR_LOCATION(), 1);
    error.AddWindowsError(2);
    const Error cause = error.Next();
    // Releasing the last reference to the first record also drops its hold on the cause. The local
    // still holds that one, so its count falls from 2 to 1 and it stays alive.
    error.Release();
    EXPECT_TRUE(error.IsEmpty());
    EXPECT_EQ(Count(cause), 1u);
    EXPECT_EQ(cause.Code(), kErrorWindowsErrorRecord);
}

TEST(ErrorObject, AttachedErrorsBringTheirOwnCauses)
{
    Error inner(MORVANE_ERROR_LOCATION(), 2, L"inner");
    inner.AddWindowsError(3);
    Error outer(MORVANE_ERROR_LOCATION(), 1, L"outer");
    outer.SetCause(inner);
    std::vector<std::uint32_t> codes;
    // Each step takes its own reference to the next record, and the empty error after the last one
    // ends the loop.
    for (Error e = outer; !e.IsEmpty(); e = e.Next()) {
        codes.push_back(e.Code());
    }
    EXPECT_EQ(codes, (std::vector<std::uint32_t>{1, 2, kErrorWindowsErrorRecord}));
}

TEST(ErrorObject, RecordKindsNameTheirValues)
{
    const auto location = MORVANE_ERROR_LOCATION();
    struct Case {
        Error error;
        const char* names;
        std::wstring message;
    };
    // The spelling and order of the names are part of what is checked: most kinds say "path", the
    // hints kind says "Path", and "$module" comes last. Kinds made without a message argument give
    // an empty message.
    const std::vector<Case> cases{
        {Error(location, 1), "$module", L""},
        {Error(location, 1, "narrow"), "$module", L"narrow"},
        {Error(location, 1, L"wide"), "$module", L"wide"},
        {MakeFunctionError(location, 1, L"m", "Open"), "function,$module", L"m"},
        {MakeFunctionPathError(location, 1, L"m", "Open", L"C:\\a"), "function,path,$module", L"m"},
        {MakePathHintsError(location, 1, L"C:\\a", 4), "Path,Hints,$module", L""},
        {MakeFunctionFileNameError(location, 1, L"m", "Open", L"a.txt"), "function,filename,$module", L"m"},
        {MakeSourceTargetError(location, 1, L"m", L"s", L"t"), "source,target,$module", L"m"},
        {MakePathNameError(location, 1, L"m", L"p", L"n"), "path,name,$module", L"m"},
        {MakeErrnoError(location, 1, 13), "Errno,$module", L""},
        {MakeLibraryError(location, 1, "lib.so"), "path,$module", L""},
        {MakeLibraryFunctionError(location, 1, "lib.so", "Start"), "path,function,$module", L""},
        {MakeLibraryOrdinalError(location, 1, "lib.so", 12), "path,function,$module", L""},
    };
    for (const Case& c : cases) {
        const ErrorRecord* record = c.error.Record();
        EXPECT_EQ(NamesOf(c.error), c.names);
        EXPECT_EQ(MessageOf(c.error), c.message) << c.names;
        EXPECT_STREQ(record->operations->GetTextValue(record, "$module"), ModuleTag()) << c.names;
        // An unknown name gives null for text, where an integer lookup would give 0.
        EXPECT_EQ(record->operations->GetTextValue(record, "unknown"), nullptr);
        EXPECT_EQ(record->operations->GetWideTextValue(record, "unknown"), nullptr);
    }
}

TEST(ErrorObject, ValuesAreFoundByExactName)
{
    const auto location = MORVANE_ERROR_LOCATION();
    const Error hints = MakePathHintsError(location, 1, L"C:\\a", 0x20);
    const ErrorRecord* h = hints.Record();
    EXPECT_STREQ(h->operations->GetWideTextValue(h, "Path"), L"C:\\a");
    EXPECT_EQ(h->operations->GetWideTextValue(h, "path"), nullptr);
    EXPECT_EQ(h->operations->GetIntegerValue(h, "Hints"), 0x20u);
    // A value is found only through the getter of its own type. Asking for a text as an integer
    // gives 0, and asking for a narrow text as wide gives null.
    EXPECT_EQ(h->operations->GetIntegerValue(h, "Path"), 0u);

    const Error function = MakeFunctionPathError(location, 1, nullptr, "Open", nullptr);
    const ErrorRecord* f = function.Record();
    EXPECT_STREQ(f->operations->GetTextValue(f, "function"), "Open");
    // A null argument is kept as an absent value, so null here can mean absent as well as unknown
    // or of another type.
    EXPECT_EQ(f->operations->GetWideTextValue(f, "path"), nullptr);
    EXPECT_EQ(f->operations->GetWideTextValue(f, "function"), nullptr);

    const Error ordinal = MakeLibraryOrdinalError(location, 1, "lib.so", 12);
    const ErrorRecord* o = ordinal.Record();
    // The ordinal shares the name "function" with the kind that stores a function name, so a
    // reader has to try both the integer and the text getter.
    EXPECT_EQ(o->operations->GetIntegerValue(o, "function"), 12u);
    EXPECT_EQ(o->operations->GetTextValue(o, "function"), nullptr);
    EXPECT_STREQ(o->operations->GetTextValue(o, "path"), "lib.so");
}

TEST(ErrorObject, AFailedAllocationGivesTheOutOfMemoryRecord)
{
    Error created;
    {
        // Fails only while the error is constructed; the allocator is back before the cause is
        // added below, which needs memory for the clone.
        ScopedAllocationFailure failure;
        created = Error(MORVANE_ERROR_LOCATION(), 1, L"lost");
    }
    EXPECT_EQ(created.Record(), Detail::OutOfMemoryRecord());
    EXPECT_EQ(created.Code(), kErrorOutOfMemory);
    EXPECT_TRUE(created.Record()->location.IsEmpty());

    // Its own count never reaches zero, so it is never freed; a cause forces a clone.
    const std::uint32_t before = Count(created);
    created.AddWindowsError(5);
    EXPECT_NE(created.Record(), Detail::OutOfMemoryRecord());
    EXPECT_EQ(created.Code(), kErrorOutOfMemory);
    // The clone gave back the one reference that this error held on the shared record.
    EXPECT_EQ(Detail::OutOfMemoryRecord()->referenceCount, before - 1);
}

TEST(ErrorObject, ACauseThatCannotBeMadeIsLostOrReplaced)
{
    Error exclusive(MORVANE_ERROR_LOCATION(), 1);
    Error shared(MORVANE_ERROR_LOCATION(), 2);
    // This copy makes the record shared, so adding a cause to it needs a clone first.
    const Error copy = shared;
    {
        ScopedAllocationFailure failure;
        exclusive.AddWindowsError(5);
        shared.AddWindowsError(5);
    }
    // The exclusive record takes the out-of-memory record as its cause; the shared one cannot be
    // cloned and keeps its chain.
    EXPECT_EQ(exclusive.Next().Record(), Detail::OutOfMemoryRecord());
    EXPECT_EQ(shared.Record(), copy.Record());
    EXPECT_TRUE(shared.Next().IsEmpty());
}

TEST(ErrorLocation, SitesOfOneFileDifferByTheirLines)
{
    // The two macro uses must stay exactly four lines apart, or the differences checked below no
    // longer hold.
    const ErrorLocation first = MORVANE_ERROR_LOCATION();
    // Four lines further down:


    const ErrorLocation second = MORVANE_ERROR_LOCATION();
    EXPECT_EQ(second.siteIdentifier - first.siteIdentifier, 4u);
    EXPECT_EQ(second.line - first.line, 4u);
    EXPECT_STREQ(first.file, __FILE__);
    // The generated class name contains the suite and test names, so renaming the test means
    // changing this text too.
    EXPECT_STREQ(first.function, "Common::ErrorTests::ErrorLocation_SitesOfOneFileDifferByTheirLines_Test::TestBody");
}

TEST(ErrorLocation, FilesHaveDistinctConstants)
{
    const auto a = Detail::SourceFileConstant("kernel/win/vardeno/dll/Session.cpp");
    const auto b = Detail::SourceFileConstant("kernel/win/vardeno/dll/Sessions.cpp");
    EXPECT_NE(a, b);
    // The low 20 bits are left free, so a line number can be added to the constant without
    // disturbing the part that identifies the file.
    EXPECT_EQ(a & 0xFFFFF, 0u);
    EXPECT_EQ(b & 0xFFFFF, 0u);
}

TEST(ErrorLocation, FunctionNamesLoseReturnTypeParametersAndOurNamespace)
{
    struct Case {
        std::string_view pretty;
        std::string_view name;
    };
    // The cases pin down where the name starts and ends. The space within "std::map<int, int>"
    // must not count as the end of the return type, the first parentheses of "operator()()" belong
    // to the name, and a constructor has no return type to skip. Only a leading "Morvane::" is
    // removed; other namespaces stay.
    const std::vector<Case> cases{
        {"void Morvane::Kernel::UserMode::Process::Start(const std::wstring&)", "Kernel::UserMode::Process::Start"},
        {"Morvane::Common::Error& Morvane::Common::Error::AddWindowsError(uint32_t) &", "Common::Error::AddWindowsError"},
        {"std::map<int, int> ns::Make()", "ns::Make"},
        {"static void ns::Class::Run(int)", "ns::Class::Run"},
        {"ns::Class::Class()", "ns::Class::Class"},
        {"bool ns::Functor::operator()() const", "ns::Functor::operator()"},
        {"int ns::Pick(T) [with T = std::pair<int, int>]", "ns::Pick"},
        {"int main()", "main"},
    };
    for (const Case& c : cases) {
        const auto bounds = Detail::QualifiedNameBounds(c.pretty);
        EXPECT_EQ(c.pretty.substr(bounds.begin, bounds.end - bounds.begin), c.name) << c.pretty;
    }
}

}  // namespace Morvane::Common::ErrorTests
