#pragma once

// The visitor of the runtime filtering lists: Accept calls the operation of the list's own
// class (a UserPathFilteringList is visited as a PathFilteringList).
//
//   struct Sizes : FilteringListVisitor { void Visit(HashFilteringList& list) override { ... } };
//   list.Accept(sizes);

namespace Morvane::Dravik::Tervalis {

class ConnectionFilteringList;
class HashFilteringList;
class PathFilteringList;
class ExclusionFilteringList;
class VerifiedSignedList;
class FilteringList;

class FilteringListVisitor {
public:
    virtual ~FilteringListVisitor() = default;
    virtual void Visit(ConnectionFilteringList& list) = 0;
    virtual void Visit(HashFilteringList& list) = 0;
    virtual void Visit(PathFilteringList& list) = 0;
    virtual void Visit(ExclusionFilteringList& list) = 0;
    virtual void Visit(VerifiedSignedList& list) = 0;
    virtual void Visit(FilteringList& list) = 0;
};

}  // namespace Morvane::Dravik::Tervalis
