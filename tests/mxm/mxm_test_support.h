// Shared helpers of the foundation library tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mxm/mxm.h"

// What happened when an action was expected to end in a terminal failure.
struct FailureOutcome {
    bool threwTerminal = false; // an mxmTerminalException left the action
    bool threwOther = false;    // some other exception left it
    std::string output;         // everything written to standard output
    std::string messages;       // the exception's message lines, joined by '|'
    int messageCount = 0;
};

template <class Action>
FailureOutcome runCapturingFailure(Action&& action) {
    FailureOutcome outcome;
    testing::internal::CaptureStdout();
    try {
        action();
    } catch (const mxmTerminalException& e) {
        outcome.threwTerminal = true;
        outcome.messages = e.messages().join("|").text();
        outcome.messageCount = e.messages().size();
    } catch (...) {
        outcome.threwOther = true;
    }
    outcome.output = testing::internal::GetCapturedStdout();
    return outcome;
}

// The status handler table is process-wide and only a terminal failure
// empties it; tests that install handlers call this before they end.
inline void emptyStatusHandlerTable() {
    const FailureOutcome outcome =
        runCapturingFailure([] { mxmTerminalFailure("test cleanup", nullptr); });
    ASSERT_TRUE(outcome.threwTerminal);
    ASSERT_EQ(mxmStatusMessageHandlerCount(), 0);
}

// An element that counts constructions and destructions, so that a leak or
// a double delete by a container or handle shows as a count mismatch.
class Counted : public mxmObject {
public:
    explicit Counted(int tag = 0) : m_tag(tag) { ++constructed; }
    ~Counted() override { ++destroyed; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

    int tag() const { return m_tag; }

    static int alive() { return constructed - destroyed; }
    static void resetCounts() { constructed = destroyed = 0; }

    static inline int constructed = 0;
    static inline int destroyed = 0;

private:
    int m_tag;
};

class CountedChild : public Counted {
public:
    explicit CountedChild(int tag = 0) : Counted(tag) {}
};

inline int tagOf(mxmObject* item) {
    auto* counted = dynamic_cast<Counted*>(item);
    return counted == nullptr ? -1 : counted->tag();
}

inline std::vector<std::string> toVector(mxmStringList& list) {
    std::vector<std::string> out;
    mxmList::Iterator it(&list);
    while (mxmObject* item = it.next()) {
        out.emplace_back(static_cast<mxmString*>(item)->text());
    }
    return out;
}

inline mxmStringList listOf(const std::vector<std::string>& items) {
    mxmStringList list;
    for (const std::string& s : items) {
        list.add(mxmString(s.c_str()));
    }
    return list;
}

inline mxmString nullString() {
    mxmString s;
    s.setNull();
    return s;
}
