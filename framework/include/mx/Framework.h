#pragma once

#include <mx/IComponent.h>
#include <mx/IComponentInvoker.h>
#include <mxm/mxm.h>

namespace mx {

// The registry through which the application obtains components by naming a
// capability ("IStreamSourceMemory", "MemoryWriter", ...).
//
// At most one framework exists at a time; it is the process-wide current
// instance from its construction until its destruction, and the request
// operations are static and work on that instance. The set of registered
// components is fixed by the constructor. The framework takes no locks:
// construction, destruction and requests must not overlap.
class Framework : public mxmObject {
public:
    // One registered component, or one candidate of a request.
    class ComponentEntry : public mxmObject {
    public:
        // A registered entry holds the only handle of its group when it is
        // registered, so the entry owns the component (an invoker or a plain
        // shared instance). A candidate entry's handle joins the registered
        // entry's group.
        mxm::smart<IComponent> component;
        // Set only on candidate entries, while one request is resolved.
        bool obsoleted = false;
    };

    // A component request: capability identifier -> comma-separated values
    // the component must declare for it ("" when only the capability counts).
    class ComponentDescriptor : public mxmPerlStyleHash {
    public:
        // Requires `capability` with `values`: empty values are skipped, a
        // value with a comma is a terminal failure, duplicates are kept once
        // (first occurrences, in order). The identifier itself is not checked.
        void setRequirement(const mxmString& capability, const mxmStringList& values);
    };

    // Flag bit 0 of newComponent: the request may fail; null is returned
    // instead of a terminal failure.
    static constexpr unsigned int kMayFail = 1u;

    // Result of resolveRequest when no registered component satisfies it.
    static constexpr int kRequestUnsatisfiable = 13;

    // Registers the components of `staticComponents` (may be null). The
    // framework takes ownership of the list and of every item in it, also when
    // construction fails; items that are not components are deleted.
    explicit Framework(mxmList* staticComponents);
    // Deletes every entry (and with it each component no handle shares) and
    // clears the current instance.
    ~Framework() override;

    Framework(const Framework&) = delete;
    Framework& operator=(const Framework&) = delete;

    // The current instance; terminal failure when there is none.
    static Framework* instance();

    // A handle on a component offering `capability` (with `value`, unless it
    // is empty). The handle is the sole owner of a new instance, or joins the
    // handle group of a registered shared instance. Failure is terminal.
    static mxm::smart<IComponent> getComponent(const mxmString& capability, const mxmString& value);
    static mxm::smart<IComponent> getComponent(const ComponentDescriptor& request);

    // A new instance only; the caller owns the returned object. Without
    // kMayFail in `flags` a failed request or one resolved to a shared
    // instance is a terminal failure; with it the result is null.
    static IComponent* newComponent(const mxmString& capability, const mxmString& value,
                                    unsigned int flags);
    static IComponent* newComponent(const ComponentDescriptor& request, unsigned int flags);

    // Number of registered components.
    int componentCount() const;

private:
    // Moves the components out of `list` into `components`, deletes every
    // other item and then the list; returns the number registered.
    int registerComponents(mxmList* list);

    // Finds the first non-obsoleted candidate for `request` and delivers it
    // into `result`; `created` tells whether a new instance was made.
    // Returns 0 or kRequestUnsatisfiable. Registered entries never change.
    int resolveRequest(const ComponentDescriptor& request, mxm::smart<IComponent>& result,
                       bool& created);

    // Owned ComponentEntry items in registration order.
    mxmList components;
};

} // namespace mx
