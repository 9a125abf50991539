#include "config/tests/TestDrawing.h"

#include <fstream>

namespace Morvane::Dravik::Testing {

const std::optional<Uri>& DrawingNamespace()
{
    static const std::optional<Uri> ns = ParseUri(DrawingNamespaceText);
    return ns;
}

std::unique_ptr<Shape> Shape::Create(const XmlDomDocument&, const XmlDomElement& element)
{
    return CreateFromXsiType<Shape, Square, Circle, Shape>(element);
}

void DrawingSchemaFolder::WriteDrawingSchema(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder / "drawing");
    std::ofstream(folder / "drawing" / "drawing.xsd") << DrawingSchemaText;
}

Drawing SampleDrawing()
{
    Drawing drawing;
    drawing.Title = "Plan \xc3\xa9t\xc3\xa9 <1> & \"2\"";
    drawing.Created = boost::gregorian::date(2019, 5, 7);
    drawing.Visible = true;
    drawing.Layer = 4294967295u;
    drawing.Background = Colour::Green;
    drawing.Origin = {-2147483647 - 1, 7};
    auto focus = std::make_unique<Circle>();
    focus->Label = "focus";
    focus->Radius = 3;
    drawing.Focus = std::move(focus);
    auto square = std::make_unique<Square>();
    square->Label = "sq";
    square->Fill = Colour::Red;
    square->Side = -4;
    square->Corner = {"a", "b"};
    drawing.Shapes.push_back(std::move(square));
    auto plain = std::make_unique<Shape>();
    plain->Label = "plain";
    drawing.Shapes.push_back(std::move(plain));
    drawing.Tag = {"x", "", " spaced "};
    return drawing;
}

const char* const DrawingSchemaText = R"xsd(<?xml version="1.0" encoding="UTF-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
           xmlns:d="http://schemas.morvane.com/Morvane/Dravik/Testing/Drawing"
           targetNamespace="http://schemas.morvane.com/Morvane/Dravik/Testing/Drawing"
           elementFormDefault="unqualified">
  <xs:simpleType name="Colour">
    <xs:restriction base="xs:string">
      <xs:enumeration value="RED"/>
      <xs:enumeration value="GREEN"/>
      <xs:enumeration value="BLUE"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:complexType name="Shape">
    <xs:sequence>
      <xs:element name="Label" type="xs:string"/>
      <xs:element name="Fill" type="d:Colour" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>
  <xs:complexType name="Circle">
    <xs:complexContent>
      <xs:extension base="d:Shape">
        <xs:sequence><xs:element name="Radius" type="xs:unsignedInt"/></xs:sequence>
      </xs:extension>
    </xs:complexContent>
  </xs:complexType>
  <xs:complexType name="Square">
    <xs:complexContent>
      <xs:extension base="d:Shape">
        <xs:sequence>
          <xs:element name="Side" type="xs:int"/>
          <xs:element name="Corner" type="xs:string" minOccurs="0" maxOccurs="unbounded"/>
        </xs:sequence>
      </xs:extension>
    </xs:complexContent>
  </xs:complexType>
  <xs:complexType name="Point">
    <xs:sequence>
      <xs:element name="X" type="xs:int"/>
      <xs:element name="Y" type="xs:int"/>
    </xs:sequence>
  </xs:complexType>
  <xs:complexType name="Drawing">
    <xs:sequence>
      <xs:element name="Title" type="xs:string"/>
      <xs:element name="Created" type="xs:date"/>
      <xs:element name="Visible" type="xs:boolean"/>
      <xs:element name="Layer" type="xs:unsignedInt" minOccurs="0"/>
      <xs:element name="Background" type="d:Colour" minOccurs="0"/>
      <xs:element name="Origin" type="d:Point"/>
      <xs:element name="Focus" type="d:Shape"/>
      <xs:element name="Shapes" type="d:Shape" minOccurs="0" maxOccurs="unbounded"/>
      <xs:element name="Tag" type="xs:string" minOccurs="0" maxOccurs="unbounded"/>
    </xs:sequence>
  </xs:complexType>
  <xs:element name="Drawing" type="d:Drawing"/>
  <xs:element name="Shape" type="d:Shape"/>
</xs:schema>
)xsd";

}  // namespace Morvane::Dravik::Testing
