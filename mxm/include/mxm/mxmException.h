// Exceptions of the library and the terminal-failure operation through which
// library and component code reports misuse and impossible states.
#pragma once

#include <exception>

#include "mxm/mxmObject.h"
#include "mxm/mxmString.h"
#include "mxm/mxmStringList.h"

// Carries exactly one message line in messages(): the text, or, when an
// object is named, the text followed by " (" + mxmTypeName(object) + ")".
// The std::exception part has no text of its own; what() is not overridden.
class mxmException : public std::exception {
public:
    // object is only asked for its type name and may be null.
    explicit mxmException(const mxmString& text, const mxmObject* object = nullptr);
    mxmException(const mxmException& other);
    mxmException& operator=(const mxmException& other);
    ~mxmException() override;

    // The message lines (always one). Use messages().join(...) for the text.
    const mxmStringList& messages() const { return m_messages; }

private:
    mxmStringList m_messages;
};

// Thrown only by mxmTerminalFailure; a handler for mxmException or
// std::exception catches it too.
class mxmTerminalException : public mxmException {
public:
    explicit mxmTerminalException(const mxmString& text, const mxmObject* object = nullptr);
    mxmTerminalException(const mxmTerminalException& other);
    mxmTerminalException& operator=(const mxmTerminalException& other);
    ~mxmTerminalException() override;
};

// "<null>" for a null pointer, else the readable (demangled) name of the
// object's dynamic class.
mxmString mxmTypeName(const mxmObject* object);

// Never returns. Writes "*** TERMINAL FAILURE (" + mxmTypeName(object) +
// ") : " + text and a newline to standard output, deletes every installed
// status message handler (the table is empty afterwards) and throws
// mxmTerminalException(text, object). object names the object in whose work
// the failure arose; it is not touched beyond its type name and may be null.
[[noreturn]] void mxmTerminalFailure(const mxmString& text, const mxmObject* object = nullptr);
