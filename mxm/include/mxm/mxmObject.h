// Root classes of the foundation library and the item deciders that
// containers consult before they take an item.
#pragma once

// Root of every concrete class of the library and of every component
// implementation. It has no data. Objects live on the heap and are deleted
// through the virtual destructor by whoever holds them (a container or a
// handle owns what it holds).
class mxmObject {
public:
    mxmObject() = default;
    mxmObject(const mxmObject&) = default;
    mxmObject& operator=(const mxmObject&) = default;
    virtual ~mxmObject();
};

// Root of the library's interface classes. A concrete class names mxmObject
// as its first base and one interface as its second (non-virtual) base; code
// that holds an object through an interface deletes it through this
// destructor.
class mxmInterface {
public:
    mxmInterface() = default;
    mxmInterface(const mxmInterface&) = default;
    mxmInterface& operator=(const mxmInterface&) = default;
    virtual ~mxmInterface();
};

// Decides whether a container accepts an item. Deciders are stateless; a
// container owns at most one.
class mxmDecider : public mxmObject {
public:
    ~mxmDecider() override;
    // item is only looked at, never taken over; a null item is never accepted.
    virtual bool decide(const mxmObject* item) const = 0;
};

// Accepts an item exactly when its dynamic type is the decider's class or
// derives from it. The plain type decider stands for mxmObject itself, so it
// accepts every non-null item; subclasses narrow it to their class with
// isA<T>().
class mxmTypeDecider : public mxmDecider {
public:
    ~mxmTypeDecider() override;
    bool decide(const mxmObject* item) const override;

protected:
    template <class T>
    static bool isA(const mxmObject* item) {
        return dynamic_cast<const T*>(item) != nullptr;
    }
};

// Accepts mxmString items (and nothing else); installed by every
// mxmStringList.
class mxmStringDecider : public mxmTypeDecider {
public:
    ~mxmStringDecider() override;
    bool decide(const mxmObject* item) const override;
};
