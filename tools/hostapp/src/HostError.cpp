/*
 * Builds the message of a HostError from subject, text and code, and fetches the host's text for a
 * failed call.
 */
#include "hostapp/HostError.h"

namespace hostapp {

namespace {

std::string compose(const std::string& subject, VResult code, const std::string& text) {
    std::string message = subject + ": " + text;
    if (code != 0) {
        message += " (error " + std::to_string(code) + ")";
    }
    return message;
}

} // namespace

HostError::HostError(const std::string& subject, VResult code, const std::string& text)
    : std::runtime_error(compose(subject, code, text)), m_code(code), m_text(text) {}

std::string lastErrorText(VResult code) {
    // The last message belongs to the latest failure, so callers ask for it before making further
    // host calls.
    std::string message = VErrorGetLastMessageA();
    if (message.empty()) {
        message = VErrorGetCodeTextA(code);
    }
    return message;
}

} // namespace hostapp
