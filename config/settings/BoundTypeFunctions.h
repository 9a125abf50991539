/*
 * Gives a bound type a set of inline functions that carry its name, generated by macros and
 * forwarding to the templates of the binding layer. One macro makes the functions that load a
 * document from a stream or a file, a second makes those that build, read, write and save, and a
 * third expands both. Nothing is decided or stored here: arguments go straight through and the
 * template's result comes straight back, so loading and building hand the caller a unique_ptr,
 * while reading, writing and saving report a bool.
 */
#pragma once

// The function group of a bound type under the type's own name, for the callers that name
// them (LoadTervalis, SaveTervalis, ...). Each forwards to the generic function of the
// binding layer:
//
//   Load<Name>(stream, schemaFolder)      Load<Name>File(path)      Build<Name>(parser)
//   Read<Name>(object, document, element) Write<Name>(object, document, element, map)
//   Save<Name>ToTarget(target, object, writeType, rootNamespace, rootName, map)
//   Save<Name>(stream, object, writeType, rootNamespace, rootName, map)
//   Save<Name>(stream, object, map, rootName)
//   Save<Name>File(path, object, writeType, rootNamespace, rootName, map)
//   Save<Name>File(path, object, map, rootName)

#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "config/xml/XmlBinding.h"

// Name is pasted into the function names and Type is the C++ type, so the two may differ. The
// functions land in the namespace where the macro is used, and the leading :: makes the template
// names resolve from the global namespace wherever that is. The caller owns the returned object; a
// null result is passed on as it is. A Type that contains a comma, such as a template with two
// arguments, would split into extra macro arguments and needs an alias first. Keep // comments out
// of the body: the backslashes join its lines before comments are removed, so the rest would be
// swallowed.
#define MORVANE_BOUND_TYPE_LOADERS(Name, Type)                                                                       \
    inline std::unique_ptr<Type> Load##Name(std::istream& input, const std::filesystem::path& schemaFolder)          \
    {                                                                                                                \
        return ::Morvane::Dravik::LoadXml<Type>(input, schemaFolder);                                                \
    }                                                                                                                \
    inline std::unique_ptr<Type> Load##Name##File(const std::filesystem::path& path)                                 \
    {                                                                                                                \
        return ::Morvane::Dravik::LoadXmlFile<Type>(path);                                                           \
    }

// Build works on a parser that has already parsed a document, while Read and Write work on a
// single element. Read takes the document and element as const; Write may change both. The stream
// and file savers each have two overloads, told apart by their third argument: a bool selects the
// form with an explicit type switch and root namespace, a NamespaceMap the short form. Mind the
// order at the end of the list: the long form takes rootName and then map, the short form map and
// then rootName. The bool is the only result passed back, so callers should test it.
#define MORVANE_BOUND_TYPE_READ_WRITE_SAVE(Name, Type)                                                               \
    inline std::unique_ptr<Type> Build##Name(xercesc::XercesDOMParser& parser)                                       \
    {                                                                                                                \
        return ::Morvane::Dravik::BuildXml<Type>(parser);                                                            \
    }                                                                                                                \
    inline bool Read##Name(Type& object, const ::Morvane::Dravik::XmlDomDocument& document,                          \
                           const ::Morvane::Dravik::XmlDomElement& element)                                          \
    {                                                                                                                \
        return ::Morvane::Dravik::ReadXml(object, document, element);                                                \
    }                                                                                                                \
    inline bool Write##Name(const Type& object, ::Morvane::Dravik::XmlDomDocument& document,                         \
                            ::Morvane::Dravik::XmlDomElement& element, const ::Morvane::Dravik::NamespaceMap& map)   \
    {                                                                                                                \
        return ::Morvane::Dravik::WriteXml(object, document, element, map);                                          \
    }                                                                                                                \
    inline bool Save##Name##ToTarget(xercesc::XMLFormatTarget& target, const Type& object, bool writeType,           \
                                     const std::optional<::Morvane::Dravik::Uri>& rootNamespace,                     \
                                     const std::string& rootName, const ::Morvane::Dravik::NamespaceMap& map)        \
    {                                                                                                                \
        return ::Morvane::Dravik::SaveXmlToTarget(target, object, writeType, rootNamespace, rootName, map);          \
    }                                                                                                                \
    inline bool Save##Name(std::ostream& output, const Type& object, bool writeType,                                 \
                           const std::optional<::Morvane::Dravik::Uri>& rootNamespace, const std::string& rootName,  \
                           const ::Morvane::Dravik::NamespaceMap& map)                                               \
    {                                                                                                                \
        return ::Morvane::Dravik::SaveXml(output, object, writeType, rootNamespace, rootName, map);                  \
    }                                                                                                                \
    inline bool Save##Name(std::ostream& output, const Type& object, const ::Morvane::Dravik::NamespaceMap& map,     \
                           const std::string& rootName)                                                              \
    {                                                                                                                \
        return ::Morvane::Dravik::SaveXml(output, object, map, rootName);                                            \
    }                                                                                                                \
    inline bool Save##Name##File(const std::filesystem::path& path, const Type& object, bool writeType,              \
                                 const std::optional<::Morvane::Dravik::Uri>& rootNamespace,                         \
                                 const std::string& rootName, const ::Morvane::Dravik::NamespaceMap& map)            \
    {                                                                                                                \
        return ::Morvane::Dravik::SaveXmlFile(path, object, writeType, rootNamespace, rootName, map);                \
    }                                                                                                                \
    inline bool Save##Name##File(const std::filesystem::path& path, const Type& object,                              \
                                 const ::Morvane::Dravik::NamespaceMap& map, const std::string& rootName)            \
    {                                                                                                                \
        return ::Morvane::Dravik::SaveXmlFile(path, object, map, rootName);                                          \
    }

// Expands to ten functions under eight names, since the stream and file savers are overloaded. For
// Heuristics these are LoadHeuristics, LoadHeuristicsFile, BuildHeuristics, ReadHeuristics,
// WriteHeuristics, SaveHeuristicsToTarget, SaveHeuristics and SaveHeuristicsFile. Use it at
// namespace scope after the type is complete, with no semicolon, as the expansion ends with a
// function body. Because the functions are inline, the header that uses the macro can be included
// in many source files; using it twice for one type in the same namespace and source file is a
// redefinition.
#define MORVANE_BOUND_TYPE_FUNCTIONS(Name, Type)                                                                     \
    MORVANE_BOUND_TYPE_LOADERS(Name, Type)                                                                           \
    MORVANE_BOUND_TYPE_READ_WRITE_SAVE(Name, Type)
