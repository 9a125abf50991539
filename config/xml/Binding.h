#pragma once

// Bound types: data types tied to XML Schema types, read from and written to DOM elements.
//
// A bound type is a plain record, the base ("root") of a polymorphic family whose derived
// types a document selects with xsi:type, or a class derived from a family root. Each
// declares, as static members:
//
//     static constexpr std::string_view TypeName = "LocalPath";        // its schema type
//     static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
//     static constexpr auto BoundMembers() { return std::tuple{ ... }; }  // in schema order
//
// and, when it is the type of a whole document, the schema file that documents of it must
// validate against (relative to the schema folder):
//
//     static constexpr std::string_view DocumentSchema = "filtering_lists.xsd";
//
// BoundMembers lists one binding per element of the schema type, in the order of the
// schema's sequence (the order the writer uses), each made with Member:
//
//     Member("Path", &LocalPath::Path)                        // reader and writer chosen by type
//     Member("Location", &PathFromPredefinedLocation::Location, ReadEnum<...>, WriteEnum<...>)
//
// Readers and writers by member type (ValueCodec): std::string, std::uint32_t, std::int32_t,
// bool, boost::gregorian::date, enumerations with an EnumTexts table (ValueCodecs.h),
// plain records, ClonePtr<F> of a family class F (the object that the element's xsi:type
// selects; written with its xsi:type), a family class held by value (read without looking
// at xsi:type), std::optional<V> (minOccurs 0) and std::vector<V> (maxOccurs unbounded) of
// any of these. Required<V> as writer refuses an absent optional or a null pointer.
//
// Reading walks the element's child elements in document order and hands each child whose
// tag name (as written, prefix included) equals a member name to that member's reader;
// other children are skipped, absent ones leave their members as they are. A single value
// is overwritten (the last child wins), an optional is cleared and set again when its read
// succeeds, a list gains one entry per child (an entry whose xsi:type names no class of
// the family is skipped, with a warning naming it), a nested record is read in place. The first reader that fails
// fails the read. Writing appends one child per member in schema order; absent optionals,
// empty lists and null pointers write nothing; the first writer that fails fails the
// write, nested records and family objects included.
//
// A plain record:
//
//     struct ComponentUpdate {
//         std::string FileNameBase;
//         std::uint32_t MostRecentUpdate = 0;
//         std::string Name;
//         static constexpr std::string_view TypeName = "ComponentUpdate";
//         static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
//         static constexpr auto BoundMembers()
//         {
//             return std::tuple{Member("Name", &ComponentUpdate::Name),
//                               Member("FileNameBase", &ComponentUpdate::FileNameBase),
//                               Member("MostRecentUpdate", &ComponentUpdate::MostRecentUpdate)};
//         }
//         friend bool operator==(const ComponentUpdate&, const ComponentUpdate&) = default;
//     };
//
// A family: the root derives from FamilyRoot<Root, Visitor> and declares its factory
// Create (defined with CreateFromXsiType over the family's classes in the order the
// factory tries them); each derived class derives from FamilyClass<Derived, Root> and lists
// only its own members. The root is itself instantiable. Both get the virtual operations
// Clone, GetTypeName, Accept, Write, Read (a derived class reads and writes the root's
// members first), Equals and GetNamespace, and the derived classes a creator Create that
// accepts only their own type:
//
//     class ExtendedPath : public FamilyRoot<ExtendedPath, ExtendedPathVisitor> {
//     public:
//         std::optional<FileAccessMask> AccessMask;
//         std::vector<std::string> SubPath;
//         ... TypeName, Namespace, BoundMembers ...
//         static std::unique_ptr<ExtendedPath> Create(const XmlDomDocument&, const XmlDomElement&);
//     };
//     class LocalPath final : public FamilyClass<LocalPath, ExtendedPath> { ... };
//
//     std::unique_ptr<ExtendedPath> ExtendedPath::Create(const XmlDomDocument& d, const XmlDomElement& e)
//     {
//         return CreateFromXsiType<ExtendedPath, ExtendedPath, LocalPath, PathFromEnvVar>(e);
//     }
//
// The visitor has one Visit overload per class of the family, doing nothing by default.
// Loading and saving whole documents is in XmlBinding.h.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "config/xml/ClonePtr.h"
#include "config/xml/NamespaceMap.h"
#include "config/xml/ValueCodecs.h"
#include "config/xml/XmlDocument.h"

namespace Morvane::Dravik {

// ---- Member bindings ---------------------------------------------------------------

template <class Owner, class V>
struct MemberBinding {
    using OwnerType = Owner;
    using ValueType = V;
    std::string_view name;
    V Owner::*member;
    MemberReader<V> read;
    MemberWriter<V> write;
};

template <class V>
struct ValueCodec;  // Read and Write of one member type; specialised below

template <class Owner, class V>
constexpr MemberBinding<Owner, V> Member(std::string_view name, V Owner::*member)
{
    return {name, member, ValueCodec<V>::Read, ValueCodec<V>::Write};
}

template <class Owner, class V>
constexpr MemberBinding<Owner, V> Member(std::string_view name, V Owner::*member, MemberReader<V> read,
                                         MemberWriter<V> write)
{
    return {name, member, read, write};
}

template <class T>
concept BoundFamily = requires { typename T::FamilyRootType; };

template <class T>
concept BoundRecord = !BoundFamily<T> && requires { T::BoundMembers(); };

template <class T>
concept FamilyRootClass = BoundFamily<T> && std::is_same_v<T, typename T::FamilyRootType>;

// ---- Reading and writing the members of one type -------------------------------------

// True when every binding of T's table names a member declared by T itself (a derived
// family class that forgot its own table would otherwise repeat its root's members).
template <class T>
constexpr bool DeclaresOwnMembers()
{
    return std::apply(
        [](const auto&... binding) {
            return (std::is_same_v<typename std::decay_t<decltype(binding)>::OwnerType, T> && ...);
        },
        T::BoundMembers());
}

template <class T>
bool ReadMembers(T& object, const XmlDomDocument& document, const XmlDomElement& element)
{
    constexpr auto members = T::BoundMembers();
    for (const xercesc::DOMNode* node = element.getFirstChild(); node != nullptr; node = node->getNextSibling()) {
        if (node->getNodeType() != xercesc::DOMNode::ELEMENT_NODE) {
            continue;
        }
        const auto& child = static_cast<const XmlDomElement&>(*node);
        const std::string name = XmlToString(child.getTagName());
        bool matched = false;
        bool read = true;
        const auto tryMember = [&](const auto& binding) {
            if (!matched && binding.name == name) {
                matched = true;
                read = binding.read(document, child, object.*(binding.member), binding.name);
            }
        };
        std::apply([&](const auto&... binding) { (tryMember(binding), ...); }, members);
        if (!read) {
            return false;
        }
    }
    return true;
}

template <class T>
bool WriteMembers(const T& object, XmlDomDocument& document, XmlDomElement& element, const NamespaceMap& namespaces)
{
    return std::apply(
        [&](const auto&... binding) {
            return (binding.write(document, element, object.*(binding.member), binding.name, namespaces) && ...);
        },
        T::BoundMembers());
}

template <class T>
bool MembersEqual(const T& left, const T& right)
{
    return std::apply([&](const auto&... binding) { return ((left.*(binding.member) == right.*(binding.member)) && ...); },
                      T::BoundMembers());
}

// ---- Polymorphic families ------------------------------------------------------------

template <class Root, class Visitor>
class FamilyRoot {
public:
    using FamilyRootType = Root;
    using VisitorType = Visitor;

    virtual ~FamilyRoot() = default;

    // A new object of the same dynamic type with a deep copy of every member.
    virtual std::unique_ptr<Root> Clone() const { return std::make_unique<Root>(Self()); }
    // The schema type name of the dynamic type.
    virtual const std::string& GetTypeName() const
    {
        static const std::string name(Root::TypeName);
        return name;
    }
    // Calls the visitor's Visit for the dynamic type.
    virtual void Accept(Visitor& visitor) { visitor.Visit(Self()); }
    // Appends the members as children of the element.
    virtual bool Write(XmlDomDocument& document, XmlDomElement& element, const NamespaceMap& namespaces) const
    {
        return WriteMembers(Self(), document, element, namespaces);
    }
    // Reads the members from the children of the element.
    virtual bool Read(const XmlDomDocument& document, const XmlDomElement& element)
    {
        return ReadMembers(Self(), document, element);
    }
    // Same dynamic type and equal members.
    virtual bool Equals(const Root& other) const { return typeid(other) == typeid(Self()) && MembersEqual(Self(), other); }
    // The namespace of the dynamic type.
    virtual const std::optional<Uri>& GetNamespace() const { return Root::Namespace(); }

    friend bool operator==(const Root& left, const Root& right) { return left.Equals(right); }

protected:
    FamilyRoot() = default;
    FamilyRoot(const FamilyRoot&) = default;
    FamilyRoot(FamilyRoot&&) noexcept = default;
    FamilyRoot& operator=(const FamilyRoot&) = default;
    FamilyRoot& operator=(FamilyRoot&&) noexcept = default;

private:
    Root& Self() { return static_cast<Root&>(*this); }
    const Root& Self() const { return static_cast<const Root&>(*this); }
};

template <class Derived, class Root>
class FamilyClass : public Root {
public:
    using Root::Root;

    std::unique_ptr<Root> Clone() const override { return std::make_unique<Derived>(Self()); }
    const std::string& GetTypeName() const override
    {
        static const std::string name(Derived::TypeName);
        return name;
    }
    void Accept(typename Root::VisitorType& visitor) override { visitor.Visit(Self()); }
    bool Write(XmlDomDocument& document, XmlDomElement& element, const NamespaceMap& namespaces) const override
    {
        return Root::Write(document, element, namespaces) && WriteMembers(Self(), document, element, namespaces);
    }
    bool Read(const XmlDomDocument& document, const XmlDomElement& element) override
    {
        static_assert(DeclaresOwnMembers<Derived>(), "a family class lists only its own members");
        return Root::Read(document, element) && ReadMembers(Self(), document, element);
    }
    bool Equals(const Root& other) const override
    {
        return Root::Equals(other) && MembersEqual(Self(), static_cast<const Derived&>(other));
    }
    const std::optional<Uri>& GetNamespace() const override { return Derived::Namespace(); }

    // The creator: a new object when the element has no xsi:type or one naming exactly this
    // class; null otherwise.
    static std::unique_ptr<Derived> Create(const XmlDomDocument& document, const XmlDomElement& element);

private:
    Derived& Self() { return static_cast<Derived&>(*this); }
    const Derived& Self() const { return static_cast<const Derived&>(*this); }
};

// The object that the element's xsi:type selects among the candidate classes (tried in
// order; a class matches when the reference resolves, with the declarations in scope at
// the element, to its namespace and type name); a new F when the element has no xsi:type;
// null when nothing matches.
template <class F, class... Candidates>
std::unique_ptr<F> CreateFromXsiType(const XmlDomElement& element)
{
    const auto reference = FindXsiType(element);
    if (!reference) {
        WarnIgnoredTypeAttribute(element);
        return std::make_unique<F>();
    }
    QualifiedName name;
    try {
        name = ResolveQualifiedName(*reference, element);
    } catch (const std::runtime_error&) {
        WarnUnmatchedTypeReference(*reference, element);
        return nullptr;  // bound to a namespace that is none of ours
    }
    std::unique_ptr<F> object;
    const auto tryClass = [&]<class Candidate>() {
        if (!object && name.ns == Candidate::Namespace() && name.localName == Candidate::TypeName) {
            object = std::make_unique<Candidate>();
        }
    };
    (tryClass.template operator()<Candidates>(), ...);
    if (!object) {
        WarnUnmatchedTypeReference(*reference, element);
    }
    return object;
}

template <class Derived, class Root>
std::unique_ptr<Derived> FamilyClass<Derived, Root>::Create(const XmlDomDocument&, const XmlDomElement& element)
{
    return CreateFromXsiType<Derived, Derived>(element);
}

// Appends <name xsi:type="prefix:TypeName"> with the object's members. The prefix is the
// first map entry with the namespace of the object's type; false, without appending, when
// the map has none.
template <BoundFamily F>
bool WriteFamilyObject(XmlDomDocument& document, XmlDomElement& parent, const F& object, std::string_view name,
                       const NamespaceMap& namespaces)
{
    const std::string* prefix = namespaces.FindPrefix(object.GetNamespace());
    if (prefix == nullptr) {
        return false;
    }
    XmlDomElement* element = document.createElement(XmlChars(XmlName(name)));
    if (element == nullptr) {
        return false;
    }
    element->setAttribute(u"xsi:type", XmlChars(XmlName(*prefix + ":" + object.GetTypeName())));
    if (!object.Write(document, *element, namespaces)) {
        element->release();
        return false;
    }
    parent.appendChild(element);
    return true;
}

// ---- Value codecs ------------------------------------------------------------------

template <>
struct ValueCodec<std::string> {
    static constexpr MemberReader<std::string> Read = &ReadString;
    static constexpr MemberWriter<std::string> Write = &WriteString;
};

template <>
struct ValueCodec<std::uint32_t> {
    static constexpr MemberReader<std::uint32_t> Read = &ReadUnsigned;
    static constexpr MemberWriter<std::uint32_t> Write = &WriteUnsigned;
};

template <>
struct ValueCodec<std::int32_t> {
    static constexpr MemberReader<std::int32_t> Read = &ReadInteger;
    static constexpr MemberWriter<std::int32_t> Write = &WriteInteger;
};

template <>
struct ValueCodec<bool> {
    static constexpr MemberReader<bool> Read = &ReadBool;
    static constexpr MemberWriter<bool> Write = &WriteBool;
};

template <>
struct ValueCodec<boost::gregorian::date> {
    static constexpr MemberReader<boost::gregorian::date> Read = &ReadDate;
    static constexpr MemberWriter<boost::gregorian::date> Write = &WriteDate;
};

template <BoundEnum E>
struct ValueCodec<E> {
    static constexpr MemberReader<E> Read = &ReadEnum<E>;
    static constexpr MemberWriter<E> Write = &WriteEnum<E>;
};

// A nested record: read in place from the child, written into a new child element.
template <BoundRecord R>
struct ValueCodec<R> {
    static bool Read(const XmlDomDocument& document, const XmlDomElement& element, R& value, std::string_view)
    {
        return ReadMembers(value, document, element);
    }
    static bool Write(XmlDomDocument& document, XmlDomElement& parent, const R& value, std::string_view name,
                      const NamespaceMap& namespaces)
    {
        XmlDomElement* element = document.createElement(XmlChars(XmlName(name)));
        if (element == nullptr) {
            return false;
        }
        if (!WriteMembers(value, document, *element, namespaces)) {
            element->release();
            return false;
        }
        parent.appendChild(element);
        return true;
    }
};

// A family object through a pointer: replaced by the object that the child's xsi:type
// selects (F's factory or creator), which then reads the child; a child whose xsi:type
// names no class leaves the pointer null and the read succeeds. A null pointer writes
// nothing.
template <BoundFamily F>
struct ValueCodec<ClonePtr<F>> {
    static bool Read(const XmlDomDocument& document, const XmlDomElement& element, ClonePtr<F>& value,
                     std::string_view)
    {
        value = F::Create(document, element);
        return !value || value->Read(document, element);
    }
    static bool Write(XmlDomDocument& document, XmlDomElement& parent, const ClonePtr<F>& value,
                      std::string_view name, const NamespaceMap& namespaces)
    {
        return !value || WriteFamilyObject(document, parent, *value, name, namespaces);
    }
};

// A family class held by value: read without looking at xsi:type, written with it.
template <BoundFamily F>
struct ValueCodec<F> {
    static bool Read(const XmlDomDocument& document, const XmlDomElement& element, F& value, std::string_view)
    {
        return value.Read(document, element);
    }
    static bool Write(XmlDomDocument& document, XmlDomElement& parent, const F& value, std::string_view name,
                      const NamespaceMap& namespaces)
    {
        return WriteFamilyObject(document, parent, value, name, namespaces);
    }
};

// minOccurs 0: cleared, then set when the read into a fresh value succeeds; absent writes
// nothing.
template <class V>
struct ValueCodec<std::optional<V>> {
    static bool Read(const XmlDomDocument& document, const XmlDomElement& element, std::optional<V>& value,
                     std::string_view name)
    {
        value.reset();
        V fresh{};
        if (!ValueCodec<V>::Read(document, element, fresh, name)) {
            return false;
        }
        value = std::move(fresh);
        return true;
    }
    static bool Write(XmlDomDocument& document, XmlDomElement& parent, const std::optional<V>& value,
                      std::string_view name, const NamespaceMap& namespaces)
    {
        return !value || ValueCodec<V>::Write(document, parent, *value, name, namespaces);
    }
};

template <class V>
inline constexpr bool IsClonePtr = false;
template <class F>
inline constexpr bool IsClonePtr<ClonePtr<F>> = true;

// maxOccurs unbounded: one entry per child, appended after its read succeeded; a family
// entry that could not be made (unknown xsi:type) is skipped. One child per entry.
template <class V>
struct ValueCodec<std::vector<V>> {
    static bool Read(const XmlDomDocument& document, const XmlDomElement& element, std::vector<V>& values,
                     std::string_view name)
    {
        V entry{};
        if (!ValueCodec<V>::Read(document, element, entry, name)) {
            return false;
        }
        if constexpr (IsClonePtr<V>) {
            if (!entry) {
                return true;
            }
        }
        values.push_back(std::move(entry));
        return true;
    }
    static bool Write(XmlDomDocument& document, XmlDomElement& parent, const std::vector<V>& values,
                      std::string_view name, const NamespaceMap& namespaces)
    {
        for (const auto& entry : values) {
            if (!ValueCodec<V>::Write(document, parent, entry, name, namespaces)) {
                return false;
            }
        }
        return true;
    }
};

// A writer for an element the schema requires: an absent optional or a null pointer
// cannot be written validly and fails the write.
template <class V>
bool WriteRequired(XmlDomDocument& document, XmlDomElement& parent, const V& value, std::string_view name,
                   const NamespaceMap& namespaces)
{
    if (!value) {
        return false;
    }
    return ValueCodec<V>::Write(document, parent, value, name, namespaces);
}

template <class Owner, class V>
constexpr MemberBinding<Owner, V> RequiredMember(std::string_view name, V Owner::*member)
{
    return {name, member, ValueCodec<V>::Read, &WriteRequired<V>};
}

// Readers and writers that other records use by name.
inline bool ReadOptionalUnsigned(const XmlDomDocument& document, const XmlDomElement& element,
                                 std::optional<std::uint32_t>& value, std::string_view name)
{
    return ValueCodec<std::optional<std::uint32_t>>::Read(document, element, value, name);
}
inline bool ReadOptionalString(const XmlDomDocument& document, const XmlDomElement& element,
                               std::optional<std::string>& value, std::string_view name)
{
    return ValueCodec<std::optional<std::string>>::Read(document, element, value, name);
}
inline bool ReadOptionalBool(const XmlDomDocument& document, const XmlDomElement& element, std::optional<bool>& value,
                             std::string_view name)
{
    return ValueCodec<std::optional<bool>>::Read(document, element, value, name);
}
inline bool WriteOptionalUnsigned(XmlDomDocument& document, XmlDomElement& parent,
                                  const std::optional<std::uint32_t>& value, std::string_view name,
                                  const NamespaceMap& namespaces)
{
    return ValueCodec<std::optional<std::uint32_t>>::Write(document, parent, value, name, namespaces);
}
inline bool WriteOptionalString(XmlDomDocument& document, XmlDomElement& parent, const std::optional<std::string>& value,
                                std::string_view name, const NamespaceMap& namespaces)
{
    return ValueCodec<std::optional<std::string>>::Write(document, parent, value, name, namespaces);
}
inline bool WriteOptionalBool(XmlDomDocument& document, XmlDomElement& parent, const std::optional<bool>& value,
                              std::string_view name, const NamespaceMap& namespaces)
{
    return ValueCodec<std::optional<bool>>::Write(document, parent, value, name, namespaces);
}

}  // namespace Morvane::Dravik
