/*
 * Builds exception messages that can name the class of the object concerned, and raises terminal
 * failures. mxmTerminalFailure() prints its line, empties the status handler table and then
 * throws, so it never returns to its caller. Both the printed line and the exception text get the
 * class name from mxmTypeName().
 */
#include "mxm/mxmException.h"

#include "mxmStatusMessageTable.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define MXM_HAVE_CXXABI 1
#endif

namespace {

// With an object of class mxmList, "x" becomes "x (mxmList)"; without one the text stays bare.
mxmString messageLine(const mxmString& text, const mxmObject* object) {
    if (object == nullptr) {
        return text;
    }
    return text + " (" + mxmTypeName(object) + ")";
}

} // namespace

mxmException::mxmException(const mxmString& text, const mxmObject* object)
    : std::exception(), m_messages(messageLine(text, object)) {}

mxmException::mxmException(const mxmException& other)
    : std::exception(other), m_messages(other.m_messages) {}

mxmException& mxmException::operator=(const mxmException& other) {
    std::exception::operator=(other);
    m_messages = other.m_messages;
    return *this;
}

mxmException::~mxmException() = default;

mxmTerminalException::mxmTerminalException(const mxmString& text, const mxmObject* object)
    : mxmException(text, object) {}

mxmTerminalException::mxmTerminalException(const mxmTerminalException& other) = default;
mxmTerminalException& mxmTerminalException::operator=(const mxmTerminalException& other) = default;
mxmTerminalException::~mxmTerminalException() = default;

mxmString mxmTypeName(const mxmObject* object) {
    if (object == nullptr) {
        return mxmString("<null>");
    }
    // Dereferencing the pointer makes typeid report the dynamic class, because mxmObject is
    // polymorphic.
    const char* raw = typeid(*object).name();
#ifdef MXM_HAVE_CXXABI
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer that we must free.
    std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    // When demangling fails, or cxxabi.h is unavailable, the implementation's raw type name is
    // returned instead.
    if (status == 0 && readable != nullptr) {
        return mxmString(readable.get());
    }
#endif
    return mxmString(raw);
}

void mxmTerminalFailure(const mxmString& text, const mxmObject* object) {
    const mxmString line =
        mxmString("*** TERMINAL FAILURE (") + mxmTypeName(object) + ") : " + text;
    std::fputs(line.text(), stdout);
    std::fputc('\n', stdout);
    // The exception may end the process unhandled; the line must be out
    // before that.
    std::fflush(stdout);
    // This has to precede the throw, since nothing after the throw runs.
    mxmDeleteAllStatusMessageHandlers();
    throw mxmTerminalException(text, object);
}
