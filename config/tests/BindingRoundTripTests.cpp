/*
 * Tests the XML binding with the drawing types: a sample is saved, compared byte for byte with a
 * fixed text, and loaded back as an equal object. Other tests build objects from documents parsed
 * without validation, to show how the reader itself treats order, duplicates, unknown types and
 * bad values. The rest covers deep copies, visitors, log messages and failing saves, which must
 * leave the stream empty or the old file as it was.
 */
#include <iterator>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <xercesc/framework/MemBufFormatTarget.hpp>

#include "common/logging/Logger.h"
#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"
#include "config/tests/TestDrawing.h"
#include "config/xml/XmlBinding.h"

namespace Morvane::Dravik::Testing {
namespace {

namespace fs = std::filesystem;

// Two prefixes stand for the same namespace. The sample text declares both but uses "d" for its
// elements and types, and only "d", which has a schema path, contributes to xsi:schemaLocation.
NamespaceMap DrawingMap()
{
    NamespaceMap map;
    map["d"] = {DrawingNamespace(), "drawing/drawing.xsd"};
    map["other"] = {DrawingNamespace(), ""};
    return map;
}

// The exact bytes a save must produce, blank lines and final newline included. Layer and X hold
// the limits of their ranges, 4294967295 for 32 bits unsigned and -2147483648 for 32 bits signed.
// The title needs escapes for "<", ">" and "&" but not for quotes, and contains letters outside
// ASCII. The plain Shape has an xsi:type too, an empty Tag keeps both its tags, and the spaces
// around "spaced" survive.
const char* const SampleDrawingText = R"(<?xml version="1.0" encoding="UTF-8" standalone="no" ?>
<d:Drawing xmlns:d="http://schemas.morvane.com/Morvane/Dravik/Testing/Drawing" xmlns:other="http://schemas.morvane.com/Morvane/Dravik/Testing/Drawing" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://schemas.morvane.com/Morvane/Dravik/Testing/Drawing drawing/drawing.xsd">

  <Title>Plan été &lt;1&gt; &amp; "2"</Title>

  <Created>2019-05-07</Created>

  <Visible>true</Visible>

  <Layer>4294967295</Layer>

  <Background>GREEN</Background>

  <Origin>
    <X>-2147483648</X>
    <Y>7</Y>
  </Origin>

  <Focus xsi:type="d:Circle">
    <Label>focus</Label>
    <Radius>3</Radius>
  </Focus>

  <Shapes xsi:type="d:Square">
    <Label>sq</Label>
    <Fill>RED</Fill>
    <Side>-4</Side>
    <Corner>a</Corner>
    <Corner>b</Corner>
  </Shapes>

  <Shapes xsi:type="d:Shape">
    <Label>plain</Label>
  </Shapes>

  <Tag>x</Tag>

  <Tag></Tag>

  <Tag> spaced </Tag>

</d:Drawing>
)";

// Gives the tests two ways to read: Load goes through the schema in the fixture's folder, while
// BuildUnvalidated lets the binding see input that the schema would refuse.
class DrawingDocuments : public DrawingSchemaFolder {
protected:

    template <class T>
    std::unique_ptr<T> Load(const std::string& text) const
    {
        std::istringstream in(text);
        return LoadXml<T>(in, Folder());
    }

    // Builds T from a document that is parsed without validation.
    template <class T>
    std::unique_ptr<T> BuildUnvalidated(const std::string& body) const
    {
        // The body is always wrapped in a d:Drawing root, whatever T is. The document element
        // declares just "d" and "xsi", so a test that needs another prefix declares it further
        // down.
        auto parser = ParseXmlBuffer("<d:Drawing xmlns:d=\"" + std::string(DrawingNamespaceText) +
                                         "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" + body +
                                         "</d:Drawing>",
                                     Folder());
        // ASSERT_TRUE cannot be used in a function that returns a value, hence the null test in
        // the next line.
        EXPECT_TRUE(parser);
        return parser ? BuildXml<T>(*parser) : nullptr;
    }
};

TEST_F(DrawingDocuments, SaveWritesTheExactDocumentAndLoadsBackEqual)
{
    std::ostringstream out;
    // The text is compared before it is loaded again, so an error that saving and loading share
    // cannot cancel itself out.
    ASSERT_TRUE(SaveXml(out, SampleDrawing(), DrawingMap(), "Drawing"));
    EXPECT_EQ(out.str(), SampleDrawingText);

    const auto loaded = Load<Drawing>(out.str());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(*loaded == SampleDrawing());
    // The polymorphic members come back as the same classes.
    EXPECT_EQ(loaded->Focus->GetTypeName(), "Circle");
    ASSERT_EQ(loaded->Shapes.size(), 2u);
    EXPECT_EQ(loaded->Shapes[0]->GetTypeName(), "Square");
    EXPECT_EQ(loaded->Shapes[1]->GetTypeName(), "Shape");
    EXPECT_EQ(static_cast<const Square&>(*loaded->Shapes[0]).Corner, (std::vector<std::string>{"a", "b"}));
}

TEST_F(DrawingDocuments, AFamilyRootDocumentComesBackAsItsDynamicClass)
{
    Square square;
    square.Label = "s";
    square.Side = 9;
    std::ostringstream out;
    // The explicit Shape argument makes the base the declared type, so the object's real class has
    // to be recorded in xsi:type. Without it the template would deduce Square, as in the second
    // save below.
    ASSERT_TRUE(SaveXml<Shape>(out, square, DrawingMap(), "Shape"));
    // The space after the name makes sure that the whole element name is matched, with attributes
    // following.
    EXPECT_NE(out.str().find("<d:Shape "), std::string::npos);
    EXPECT_NE(out.str().find("xsi:type=\"d:Square\""), std::string::npos);
    const auto loaded = Load<Shape>(out.str());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->GetTypeName(), "Square");
    EXPECT_TRUE(*loaded == square);

    // A derived class is saved without xsi:type and loaded as itself whatever xsi:type says.
    std::ostringstream derived;
    ASSERT_TRUE(SaveXml(derived, square, DrawingMap(), "Shape"));
    EXPECT_EQ(derived.str().find("xsi:type"), std::string::npos);
    // The root here is d:Drawing and has no xsi:type, and yet a Circle is built: for a derived
    // class the requested type alone decides.
    const auto asCircle = BuildUnvalidated<Circle>("<Radius>2</Radius><Label>c</Label>");
    ASSERT_TRUE(asCircle);
    EXPECT_EQ(asCircle->Radius, 2u);
}

TEST_F(DrawingDocuments, ClonesAndCopiesAreDeep)
{
    const Drawing original = SampleDrawing();
    Drawing copy = original;
    EXPECT_TRUE(copy == original);
    // Equal contents are not enough: if both drawings shared one Focus, the change below would
    // alter the original as well.
    ASSERT_NE(copy.Focus.get(), original.Focus.get());
    static_cast<Circle&>(*copy.Focus).Radius = 100;
    EXPECT_FALSE(copy == original);
    // Assignment must replace the changed Focus with a new copy of the original's, not just cover
    // the case of copy construction.
    copy = original;
    EXPECT_TRUE(copy == original);

    const std::unique_ptr<Shape> clone = original.Shapes[0]->Clone();
    EXPECT_EQ(clone->GetTypeName(), "Square");
    EXPECT_TRUE(*clone == *original.Shapes[0]);
    EXPECT_FALSE(*clone == *original.Shapes[1]);  // same members of the root, other class
}

TEST_F(DrawingDocuments, VisitorsReachTheDynamicClass)
{
    struct Counter : ShapeVisitor {
        std::string seen;
        void Visit(Square&) override { seen += "S"; }
        void Visit(Circle&) override { seen += "C"; }
        void Visit(Shape&) override { seen += "B"; }
    } counter;
    // Accept may change the shape through the visitor, so a drawing that is not const is needed.
    Drawing drawing = SampleDrawing();
    drawing.Focus->Accept(counter);
    for (auto& shape : drawing.Shapes) {
        shape->Accept(counter);
    }
    // The Focus is a Circle and gives "C"; the two shapes are a Square and a plain Shape and give
    // "S" and "B".
    EXPECT_EQ(counter.seen, "CSB");
}

// How the child walk reads documents that no schema checked.
TEST_F(DrawingDocuments, ReadingTakesChildrenByNameInAnyOrder)
{
    // Repeated elements act differently by kind of member: a single value takes the last one, a
    // list keeps them all with duplicates, and a nested record is filled further. Only direct
    // children without a prefix count, so neither "prefixed" nor "inner" reaches the Title.
    const auto drawing = BuildUnvalidated<Drawing>(
        "<Tag>1</Tag><Visible>1</Visible><Title>first</Title><!-- c --><Title>last</Title>"
        "<d:Title>prefixed</d:Title><Unknown><Title>inner</Title></Unknown><Tag>2</Tag><Tag>2</Tag>"
        "<Origin><Y>5</Y></Origin><Origin><X>3</X></Origin>"
        "<Shapes xsi:type=\"d:Triangle\"><Label>skipped</Label></Shapes>"
        "<Shapes xmlns:in=\"" + std::string(DrawingNamespaceText) + "\" xsi:type=\"in:Circle\"><Radius>2</Radius></Shapes>"
        "<Shapes xsi:type=\"d:Circle\"><Radius>1</Radius></Shapes>"
        "<Shapes><Label>no type</Label><Radius>4</Radius></Shapes>");
    ASSERT_TRUE(drawing);
    EXPECT_EQ(drawing->Title, "last");
    EXPECT_TRUE(drawing->Visible);
    EXPECT_EQ(drawing->Tag, (std::vector<std::string>{"1", "2", "2"}));
    // The first Origin sets only Y to 5 and the second only X to 3. Starting afresh for the second
    // would lose the 5.
    EXPECT_EQ(drawing->Origin, (Point{3, 5}));  // a nested record is read in place
    // Absent elements are no error without validation; the members keep their unset state.
    EXPECT_FALSE(drawing->Layer.has_value());
    EXPECT_TRUE(drawing->Created.is_not_a_date());
    EXPECT_FALSE(drawing->Focus);
    // The entry of an unknown class is skipped, and so is the one whose prefix is declared
    // below the document element: only the document element's declarations count.
    ASSERT_EQ(drawing->Shapes.size(), 2u);
    EXPECT_EQ(drawing->Shapes[0]->GetTypeName(), "Circle");
    EXPECT_EQ(drawing->Shapes[1]->GetTypeName(), "Shape");
    // Without xsi:type the element is read as the base class, and its Radius, which Shape does not
    // have, is passed over.
    EXPECT_EQ(drawing->Shapes[1]->Label, "no type");
}

// What a load drops or refuses is said in the log, naming the element and the reason.
TEST_F(DrawingDocuments, WhatALoadDropsOrRefusesIsLogged)
{
    {
        Morvane::Testing::ScopedLogCapture log;
        // Three shapes go in and one comes out. The first two are dropped for their types, while
        // the third is kept as a Shape because its "i" prefix is declared only on the element
        // itself, so the attribute is not accepted as xsi:type.
        const auto drawing = BuildUnvalidated<Drawing>(
            "<Shapes xmlns:in=\"" + std::string(DrawingNamespaceText) + "\" xsi:type=\"in:Circle\"><Radius>2</Radius></Shapes>"
            "<Shapes xsi:type=\"d:Triangle\"/>"
            "<Shapes xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\" i:type=\"d:Circle\"><Label>base</Label></Shapes>");
        ASSERT_TRUE(drawing);
        ASSERT_EQ(drawing->Shapes.size(), 1u);
        EXPECT_EQ(drawing->Shapes[0]->GetTypeName(), "Shape");
        const char* const warnings[] = {
            "Element \"d:Drawing/Shapes\" is left out: its xsi:type \"in:Circle\" uses the prefix \"in\", which the "
            "document element does not declare (it is declared below the document element)",
            "Element \"d:Drawing/Shapes\" is left out: its xsi:type \"d:Triangle\" names no class it may hold",
            "Element \"d:Drawing/Shapes\": the attribute \"i:type\" is not taken as xsi:type, since the document element "
            "does not declare its prefix; the element is read as its base type",
        };
        for (const char* warning : warnings) {
            // These are warnings because the load goes on without the element or its type; the
            // refused dates below are errors.
            EXPECT_EQ(log.SeverityOf(warning), Logging::Severity::Warning) << warning;
        }
    }
    // Both forms are valid for an XML Schema date, so it is the binding's own date reader that has
    // to refuse them.
    for (const std::string zoned : {"2019-05-07Z", "2019-05-07+02:00"}) {
        Morvane::Testing::ScopedLogCapture log;
        std::string text = SampleDrawingText;
        // Ten is the length of "2019-05-07", which occurs once in the sample, in Created.
        text.replace(text.find("2019-05-07"), 10, zoned);
        EXPECT_FALSE(Load<Drawing>(text)) << zoned;
        const std::string error = "Element \"d:Drawing/Created\" holds \"" + zoned +
                                  "\", which is not read as a date: a date with a time zone is not supported";
        EXPECT_EQ(log.SeverityOf(error), Logging::Severity::Error) << zoned;
    }
    Morvane::Testing::ScopedLogCapture log;
    // Built without validation, so that the impossible day reaches the date reader instead of
    // being stopped by the schema.
    EXPECT_FALSE(BuildUnvalidated<Drawing>("<Created>2019-02-30</Created>"));
    EXPECT_TRUE(log.Contains("Element \"d:Drawing/Created\" holds \"2019-02-30\", which is not read as a date: it names "
                             "no valid day"));
}

TEST_F(DrawingDocuments, AValueThatDoesNotReadFailsTheWholeLoad)
{
    // Each body has one bad value, at the top level, in a nested record or in a list entry. The
    // Circle with Radius -1 shows the difference from an unknown xsi:type: a bad value is not
    // dropped with its entry but fails the document. An empty Background fails too, although
    // leaving the element out does not.
    const char* const bodies[] = {
        "<Layer>x</Layer>",
        "<Origin><X>x</X></Origin>",
        "<Shapes xsi:type=\"d:Circle\"><Radius>-1</Radius></Shapes>",
        "<Focus><Fill>PURPLE</Fill></Focus>",
        "<Created>2019-02-30</Created>",
        "<Background/>",
    };
    for (const char* body : bodies) {
        EXPECT_FALSE(BuildUnvalidated<Drawing>(body)) << body;
    }
    // A family root document whose xsi:type names no class of the family gives nothing.
    auto parser = ParseXmlBuffer("<a xmlns:d=\"" + std::string(DrawingNamespaceText) +
                                     "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"d:Drawing\"/>",
                                 Folder());
    ASSERT_TRUE(parser);
    // Drawing is a known class but not of the Shape family. At the root there is no list from
    // which the entry could be left out, so the whole result is null.
    EXPECT_FALSE(BuildXml<Shape>(*parser));
}

TEST_F(DrawingDocuments, ASaveThatCannotBeWrittenValidlyFailsAndWritesNothing)
{
    struct Case {
        const char* name;
        void (*spoil)(Drawing&);
    };
    // Each case spoils one value of a fresh sample. The characters 0 and 2 in the last two cases
    // cannot appear in XML 1.0 text, not even as character references.
    const Case cases[] = {
        {"unset date", [](Drawing& d) { d.Created = boost::gregorian::date(); }},
        {"null required member", [](Drawing& d) { d.Focus.reset(); }},
        {"enumeration out of range", [](Drawing& d) { d.Background = static_cast<Colour>(9); }},
        {"nested record text", [](Drawing& d) { d.Shapes[0]->Label = std::string(1, '\0'); }},
        {"nested list entry", [](Drawing& d) { static_cast<Square&>(*d.Shapes[0]).Corner.push_back("\x02"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Drawing drawing = SampleDrawing();
        c.spoil(drawing);
        std::ostringstream out;
        EXPECT_FALSE(SaveXml(out, drawing, DrawingMap(), "Drawing"));
        // Several faults lie deep in the drawing, behind values that can be written. An empty
        // stream shows that the output is held back until the whole document is known to be good.
        EXPECT_EQ(out.str(), "");
    }
    // Without an entry for the document's namespace nothing can be written.
    NamespaceMap other;
    // The map is not empty but has no prefix for the drawing's namespace.
    other["x"] = {ParseUri("http://schemas.morvane.com/Other"), ""};
    std::ostringstream out;
    EXPECT_FALSE(SaveXml(out, SampleDrawing(), other, "Drawing"));
    EXPECT_EQ(out.str(), "");
    // A failing stream fails the save.
    std::ostringstream failed;
    // The drawing and the map are good here, so the state of the stream is the only reason to
    // fail.
    failed.setstate(std::ios::badbit);
    EXPECT_FALSE(SaveXml(failed, SampleDrawing(), DrawingMap(), "Drawing"));
}

TEST_F(DrawingDocuments, ADocumentTypeIsValidatedBeforeItIsWritten)
{
    ValidatedDrawing drawing;
    // Assigns just the Drawing part, because SampleDrawing returns a plain Drawing and not the
    // validated type.
    static_cast<Drawing&>(drawing) = SampleDrawing();
    std::ostringstream out;
    ASSERT_TRUE(SaveXmlFile(Folder() / "ok.xml", drawing, DrawingMap(), "Drawing"));
    // The schema wants a root element named Drawing or Shape.
    EXPECT_FALSE(SaveXmlFile(Folder() / "bad.xml", drawing, DrawingMap(), "Picture"));
    // The refused document must not leave a file behind, not even an invalid or partial one.
    EXPECT_FALSE(fs::exists(Folder() / "bad.xml"));
    const auto loaded = LoadXmlFile<ValidatedDrawing>(Folder() / "ok.xml");
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(static_cast<const Drawing&>(*loaded) == SampleDrawing());
}

TEST_F(DrawingDocuments, SavingToATargetWritesTheSameBytes)
{
    xercesc::MemBufFormatTarget target;
    ASSERT_TRUE(SaveXmlToTarget(target, SampleDrawing(), false, DrawingNamespace(), "Drawing", DrawingMap()));
    // Compared with the same constant as the stream save, so both ways of writing are held to the
    // same bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen()), SampleDrawingText);
}

using Morvane::Testing::ReadFileText;

// Makes this thread's file-system checks those of an unprivileged user while it lives, so
// that permissions bind even when the tests run as root.
class ScopedUnprivilegedFiles {
public:
    ScopedUnprivilegedFiles()
    {
        // Root passes permission checks by its capabilities, and Linux takes those for file access
        // away when the file-system user changes from 0 to another. For other users the
        // permissions bind anyway and nothing is changed.
        if (::geteuid() == 0) {
            ::setfsgid(65534);
            ::setfsuid(65534);
        }
    }
    ~ScopedUnprivilegedFiles()
    {
        // The calls in the constructor leave the effective user alone, so this test gives the same
        // answer as there and undoes exactly what was done.
        if (::geteuid() == 0) {
            ::setfsuid(0);
            ::setfsgid(0);
        }
    }
};

TEST_F(DrawingDocuments, AFailedFileSaveLeavesTheOldFile)
{
    // A folder of its own, so that its entries can be counted and its permissions changed without
    // touching the fixture's folder.
    const fs::path folder = Folder() / "settings";
    WriteDrawingSchema(folder);
    const fs::path file = folder / "drawing.xml";
    ASSERT_TRUE(SaveXmlFile(file, SampleDrawing(), DrawingMap(), "Drawing"));
    const std::string before = ReadFileText(file);
    EXPECT_EQ(before, SampleDrawingText);

    Drawing changed = SampleDrawing();
    changed.Title = "changed";
    // A value that cannot be written: the old file stays and nothing else appears.
    Drawing spoiled = changed;
    // An unset date cannot be written, so this save fails on its content while the folder is still
    // writable.
    spoiled.Created = boost::gregorian::date();
    EXPECT_FALSE(SaveXmlFile(file, spoiled, DrawingMap(), "Drawing"));
    EXPECT_EQ(ReadFileText(file), before);

    // A folder that cannot be written.
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    {
        // With mode 0555 an existing file may still be opened, but no entry can be created,
        // renamed or removed in the folder. The inner scope ends before the chmod below, which
        // needs the identity of the folder's owner again.
        ScopedUnprivilegedFiles unprivileged;
        // EXPECT and not ASSERT, so that a failure here does not skip giving the folder its
        // permissions back.
        EXPECT_FALSE(SaveXmlFile(file, changed, DrawingMap(), "Drawing"));
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(ReadFileText(file), before);
    // The two entries are the one from the schema setup and drawing.xml, so neither failed save
    // left a temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

    // The same drawing saves once the folder is writable, so the refusal above came from the
    // permissions and not from the content.
    ASSERT_TRUE(SaveXmlFile(file, changed, DrawingMap(), "Drawing"));
    const auto loaded = LoadXmlFile<Drawing>(file);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Title, "changed");
    // A successful replacement must leave nothing extra in the folder either.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace Morvane::Dravik::Testing
