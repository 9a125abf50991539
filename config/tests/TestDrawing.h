#pragma once

// A bound document type used only by the tests of the binding layer: a drawing with a
// polymorphic family of shapes, a nested record, optionals, lists and an enumeration, in
// a namespace of its own with its own schema (DrawingSchemaText, written into the test's
// schema folder as "drawing/drawing.xsd").

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <gtest/gtest.h>

#include "common/testing/TempDir.h"
#include "config/xml/Binding.h"
#include "config/xml/Uri.h"

namespace Morvane::Dravik::Testing {

inline constexpr const char* DrawingNamespaceText = "http://schemas.morvane.com/Morvane/Dravik/Testing/Drawing";
const std::optional<Uri>& DrawingNamespace();
extern const char* const DrawingSchemaText;

enum class Colour { Blue = 0, Green = 1, Red = 2 };

constexpr std::array<EnumText<Colour>, 3> ColourTexts{
    {{Colour::Blue, "BLUE"}, {Colour::Green, "GREEN"}, {Colour::Red, "RED"}}};
constexpr std::span<const EnumText<Colour>> EnumTexts(Colour) { return ColourTexts; }

class Shape;
class Circle;
class Square;

class ShapeVisitor {
public:
    virtual ~ShapeVisitor() = default;
    virtual void Visit(Square&) {}
    virtual void Visit(Circle&) {}
    virtual void Visit(Shape&) {}
};

class Shape : public FamilyRoot<Shape, ShapeVisitor> {
public:
    using Visitor = ShapeVisitor;

    std::string Label;
    std::optional<Colour> Fill;

    static constexpr std::string_view TypeName = "Shape";
    static const std::optional<Uri>& Namespace() { return DrawingNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Label", &Shape::Label), Member("Fill", &Shape::Fill)};
    }
    static std::unique_ptr<Shape> Create(const XmlDomDocument& document, const XmlDomElement& element);
};

class Circle final : public FamilyClass<Circle, Shape> {
public:
    std::uint32_t Radius = 0;

    static constexpr std::string_view TypeName = "Circle";
    static constexpr auto BoundMembers() { return std::tuple{Member("Radius", &Circle::Radius)}; }
};

class Square final : public FamilyClass<Square, Shape> {
public:
    std::int32_t Side = 0;
    std::vector<std::string> Corner;

    static constexpr std::string_view TypeName = "Square";
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Side", &Square::Side), Member("Corner", &Square::Corner)};
    }
};

struct Point {
    std::int32_t X = 0;
    std::int32_t Y = 0;

    static constexpr std::string_view TypeName = "Point";
    static const std::optional<Uri>& Namespace() { return DrawingNamespace(); }
    static constexpr auto BoundMembers() { return std::tuple{Member("X", &Point::X), Member("Y", &Point::Y)}; }
    friend bool operator==(const Point&, const Point&) = default;
};

// Members in alphabetical order; BoundMembers in schema order.
struct Drawing {
    std::optional<Colour> Background;
    boost::gregorian::date Created;
    ClonePtr<Shape> Focus;
    std::optional<std::uint32_t> Layer;
    Point Origin;
    std::vector<ClonePtr<Shape>> Shapes;
    std::vector<std::string> Tag;
    std::string Title;
    bool Visible = false;

    static constexpr std::string_view TypeName = "Drawing";
    static const std::optional<Uri>& Namespace() { return DrawingNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Title", &Drawing::Title),
                          Member("Created", &Drawing::Created),
                          Member("Visible", &Drawing::Visible),
                          Member("Layer", &Drawing::Layer),
                          Member("Background", &Drawing::Background),
                          Member("Origin", &Drawing::Origin),
                          RequiredMember("Focus", &Drawing::Focus),
                          Member("Shapes", &Drawing::Shapes),
                          Member("Tag", &Drawing::Tag)};
    }
    friend bool operator==(const Drawing&, const Drawing&) = default;
};

// The same drawing, as the type of a whole document that must validate against its schema.
struct ValidatedDrawing : Drawing {
    static constexpr std::string_view DocumentSchema = "drawing/drawing.xsd";
    static constexpr auto BoundMembers() { return Drawing::BoundMembers(); }
};

// A drawing with one shape of each class and every optional present.
Drawing SampleDrawing();

// A temporary schema folder holding "drawing/drawing.xsd".
class DrawingSchemaFolder : public ::testing::Test {
protected:
    void SetUp() override { WriteDrawingSchema(Folder()); }
    const std::filesystem::path& Folder() const { return folder_.Path(); }
    static void WriteDrawingSchema(const std::filesystem::path& folder);

private:
    Morvane::Testing::TempDir folder_;
};

}  // namespace Morvane::Dravik::Testing
