/*
 * Keeps the process's registry of components and answers requests for them by capability.
 * Construction moves the components of a list into owned entries. A request collects the entries
 * that satisfy it as candidates, strikes out those that a candidate declares obsolete and takes
 * the first one left: an invoker makes a new instance, any other component is shared. getComponent
 * hands out a handle in both cases, while newComponent accepts only a new instance and passes its
 * ownership to the caller. Requests reach the registry through currentInstance, so a framework
 * must have been constructed first.
 */
#include <mx/Framework.h>

#include <memory>

namespace mx {

namespace {

// The process-wide current instance. Not synchronised: construction,
// destruction and requests of the one framework never overlap.
Framework* currentInstance = nullptr;

const char* const kNoInstanceText = "no mx::Framework instance present!";
const char* const kSingletonText = "can't create another instance of a singleton-type component!";

// getComponent and newComponent dereference the result unchecked, so they rely on the failure call
// not returning.
Framework* requireInstance() {
    if (currentInstance == nullptr) {
        mxmTerminalFailure(kNoInstanceText, nullptr);
    }
    return currentInstance;
}

mxmString requestText(const Framework::ComponentDescriptor& request) {
    return request.toString(",", "=");
}

mxmString requestFailureText(const mxmString& text) {
    return mxmString("failed to satisfy component request for <") + text + ">";
}

// The component's name when it declares exactly one "_id" value; else null.
mxmString componentName(IComponent& component) {
    mxm::smart<mxmStringList> ids = component.getCapabilityValues("_id");
    mxmString name;
    // Null, not empty, marks a component as anonymous; callers test for it with isNull.
    name.setNull();
    if (ids->size() == 1) {
        name = (*ids)[0];
    }
    return name;
}

// Whether `component` offers every capability of `requirements` and declares
// every value required for it. `requirements` is only walked, not changed.
bool satisfies(IComponent& component, mxmPerlStyleHash& requirements) {
    // All requirements must hold together, so a request without any is met by every component.
    mxmPerlStyleHash::Iterator requirement(&requirements);
    while (mxmObject* item = requirement.next()) {
        auto* pair = static_cast<mxmPerlStyleHash::KeyValuePair*>(item);
        mxm::smart<mxmStringList> wanted = pair->value().split(",", "");
        if (!component.enumerateCapabilities()->contains(pair->key())) {
            return false;
        }
        // For the wanted values "a,b" the component must declare both a and b and may declare
        // more. With nothing wanted, the capability alone decides and the declared values are not
        // fetched.
        if (wanted->size() > 0 &&
            !wanted->isSubsetOf(*component.getCapabilityValues(pair->key()))) {
            return false;
        }
    }
    return true;
}

Framework::ComponentEntry* entryOf(mxmObject* item) {
    // Both the registry and candidate lists hold ComponentEntry items only.
    return static_cast<Framework::ComponentEntry*>(item);
}

} // namespace

// Stores the values as one comma-joined string, so b, "", a, b becomes "b,a". satisfies() splits
// that string at the commas again, which is why a value containing one is refused: it would come
// back as two. A second call for the same capability replaces the first.
void Framework::ComponentDescriptor::setRequirement(const mxmString& capability,
                                                    const mxmStringList& values) {
    mxmStringList given(values); // the list iterator needs a list it may walk mutably
    mxmStringList kept;
    mxmList::Iterator value(&given);
    while (mxmObject* item = value.next()) {
        const auto& text = *static_cast<mxmString*>(item);
        if (text == "") {
            continue;
        }
        if (text.contains(",")) {
            mxmTerminalFailure("capability identifiers must not contain comma characters!", this);
        }
        kept.add(text);
    }
    kept.removeDuplicates();
    (*this)[capability] = kept.join(",");
}

Framework::Framework(mxmList* staticComponents) {
    if (currentInstance != nullptr) {
        // The list was handed over to this framework; refusing the framework
        // must not leak it.
        delete staticComponents;
        mxmTerminalFailure("framework instance already instantiated!", this);
    }
    mxmStatusMessage("HALDEN SDK component framework initializing...");
    currentInstance = this;

    // No list at all is allowed and leaves the registry empty, but a list that yields no
    // component, even an empty one, is a failure.
    if (staticComponents != nullptr) {
        mxmStatusMessage("using statically linked components provided by the application context");
        if (registerComponents(staticComponents) == 0) {
            // A framework whose construction fails is never the current one;
            // its destructor will not run.
            currentInstance = nullptr;
            mxmTerminalFailure("failed to install any statically linked components!", this);
        }
    }

    // Names are not deduplicated, so the shortfall against the entry count is the number of
    // anonymous components: 5 entries with 3 names leave 2.
    mxmStringList names;
    mxmList::Iterator entry(&components);
    while (mxmObject* item = entry.next()) {
        mxmString name = componentName(*entryOf(item)->component);
        if (!name.isNull()) {
            names.add(name);
        }
    }
    const int entryCount = components.size();
    mxmStatusMessage(mxmString("framework successfully initialized, ") + "with " +
                     mxmString(entryCount) + " components installed : " + names.join(", "));
    if (names.size() < entryCount) {
        mxmStatusMessage(mxmString("there are ") + mxmString(entryCount - names.size()) +
                         " anonymous components!");
    }
}

// The entries go before the pointer is reset, so a component destroyed here still finds this
// framework as the current instance.
Framework::~Framework() {
    components.clear();
    if (currentInstance == this) {
        currentInstance = nullptr;
    }
}

int Framework::registerComponents(mxmList* list) {
    int registered = 0;
    while (mxmObject* item = list->removeFirst()) {
        std::unique_ptr<mxmObject> owned(item);
        // mxmObject and IComponent are unrelated bases, so only a run-time cast can tell whether
        // an item is a component.
        auto* component = dynamic_cast<IComponent*>(item);
        if (component == nullptr) {
            mxmStatusMessage(mxmString("dropping non-component object of type ") + "\"" +
                             mxmTypeName(item) + "\"" + " from application-provided list!");
            continue; // `owned` deletes it
        }
        auto entry = std::make_unique<ComponentEntry>();
        // Given up only once the entry exists: should make_unique throw, `owned` still deletes the
        // item.
        owned.release();
        entry->component = component;
        components.add(entry.release());
        ++registered;
    }
    delete list;
    return registered;
}

int Framework::componentCount() const {
    return components.size();
}

Framework* Framework::instance() {
    return requireInstance();
}

int Framework::resolveRequest(const ComponentDescriptor& request, mxm::smart<IComponent>& result,
                              bool& created) {
    // Cleared first, so that a failed request leaves no earlier component in the caller's handle.
    result.release();
    created = false;

    // A private copy to walk: map iteration needs a mutable map, and the
    // caller's request stays exactly as given.
    ComponentDescriptor requirements(request);
    const mxmString text = requestText(request);

    // Owned candidate entries; deleted on every way out.
    mxmList candidates;
    mxmList::Iterator registered(&components);
    while (mxmObject* item = registered.next()) {
        ComponentEntry* entry = entryOf(item);
        if (satisfies(*entry->component, requirements)) {
            // The candidate gets an entry of its own because the obsoleted mark must last for this
            // request only.
            auto candidate = std::make_unique<ComponentEntry>();
            candidate->component = entry->component;
            candidates.add(candidate.release());
        }
    }
    if (candidates.size() >= 2) {
        mxmStatusMessage(mxmString(candidates.size()) + " candidate components for request <" +
                         text + ">");
    }

    // Only candidates can obsolete one another. If B obsoletes A and both satisfy the request, B
    // is delivered even when A was registered first; if B does not satisfy it, A is. A struck
    // candidate still strikes others, so two that name each other both drop out.
    mxmList::Iterator obsoleting(&candidates);
    while (mxmObject* item = obsoleting.next()) {
        IComponent& component = *entryOf(item)->component;
        mxm::smart<mxmStringList> obsoletes = component.getCapabilityValues("_obsoletes");
        if (obsoletes->size() == 0) {
            continue;
        }
        mxmString name = componentName(component);
        if (name.isNull()) {
            name = "<anonymous>";
        }
        mxmList::Iterator obsoleted(&candidates);
        while (mxmObject* other = obsoleted.next()) {
            ComponentEntry* victim = entryOf(other);
            const mxmString id = componentName(*victim->component);
            // An anonymous candidate has no name to be listed under and so is never struck out.
            if (!id.isNull() && obsoletes->contains(id)) {
                victim->obsoleted = true;
                mxmStatusMessage(mxmString("component \"") + id +
                                 "\" is obsoleted by component \"" + name + "\"");
            }
        }
    }

    // Among the candidates left, registration order decides.
    ComponentEntry* chosen = nullptr;
    mxmList::Iterator candidate(&candidates);
    while (mxmObject* item = candidate.next()) {
        if (!entryOf(item)->obsoleted) {
            chosen = entryOf(item);
            break;
        }
    }

    if (chosen != nullptr) {
        // The converted handle is null when the component is not an invoker, which tells a shared
        // instance from a factory.
        mxm::smart<IComponentInvoker> invoker(chosen->component);
        if (invoker.isNull()) {
            result = chosen->component; // the registered instance is shared
        } else if (IComponent* instance = invoker->newComponentInstance()) {
            result = instance;
            created = true;
        } else {
            // An invoker that makes nothing has not satisfied the request;
            // delivering a null handle would report failure as success.
            chosen = nullptr;
        }
    }
    if (chosen == nullptr) {
        mxmStatusMessage(requestFailureText(text));
        return kRequestUnsatisfiable;
    }

    mxmStatusMessage(mxmString("delivered component for request <") + text + ">");
    return 0;
}

mxm::smart<IComponent> Framework::getComponent(const mxmString& capability,
                                               const mxmString& value) {
    ComponentDescriptor request;
    // An empty value asks for the capability alone. A value such as "a,b" is not split in two but
    // refused by setRequirement.
    request.setRequirement(capability, value == "" ? mxmStringList() : mxmStringList(value));
    return getComponent(request);
}

mxm::smart<IComponent> Framework::getComponent(const ComponentDescriptor& request) {
    Framework* framework = requireInstance();
    mxm::smart<IComponent> result;
    bool created = false;
    // `created` is not looked at, since the returned handle serves a new and a shared component
    // alike.
    if (framework->resolveRequest(request, result, created) != 0) {
        mxmTerminalFailure(requestFailureText(requestText(request)), framework);
    }
    return result;
}

IComponent* Framework::newComponent(const mxmString& capability, const mxmString& value,
                                    unsigned int flags) {
    ComponentDescriptor request;
    request.setRequirement(capability, value == "" ? mxmStringList() : mxmStringList(value));
    return newComponent(request, flags);
}

IComponent* Framework::newComponent(const ComponentDescriptor& request, unsigned int flags) {
    // kMayFail does not cover a missing framework, which stays a terminal failure.
    Framework* framework = requireInstance();
    const bool mayFail = (flags & kMayFail) != 0;
    mxm::smart<IComponent> result;
    bool created = false;
    if (framework->resolveRequest(request, result, created) != 0) {
        if (mayFail) {
            return nullptr;
        }
        mxmTerminalFailure(requestFailureText(requestText(request)), framework);
    }
    // With kMayFail the caller gets null here as well, and cannot tell a shared component from an
    // unsatisfied request.
    if (!created) {
        // `result` shares a registered instance; leaving this scope releases
        // only this handle.
        if (mayFail) {
            return nullptr;
        }
        mxmTerminalFailure(kSingletonText, framework);
    }
    // Read before the detach, after which `result` no longer holds the object. Without the detach,
    // `result` would delete the instance on return.
    IComponent* component = result.get();
    result.detach(); // sole owner of a new instance: always succeeds
    return component;
}

} // namespace mx
