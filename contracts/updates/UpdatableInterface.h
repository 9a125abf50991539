#pragma once

// A component that follows one document type: the updater of that type calls Update with the
// document it replaced (empty at the first publication) and the new one, on the publishing
// thread, before the publication returns. Subscribers keep the pointers they are given and
// never change the documents.

#include <memory>

namespace Morvane::Dravik::Tervalis {

template <class T>
class UpdatableInterface {
public:
    virtual ~UpdatableInterface() = default;
    virtual void Update(std::shared_ptr<T> previous, std::shared_ptr<T> current) = 0;
};

}  // namespace Morvane::Dravik::Tervalis
