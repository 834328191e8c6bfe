#pragma once

// What the host-application layer throws when a host call fails: the message
// names what the failure concerns ("camera 127.0.0.1:8080"), then the host's
// own text and its code ("Cannot connect to ... (error -14)").

#include <stdexcept>
#include <string>

#include <VCore.h>

namespace hostapp {

class HostError : public std::runtime_error {
public:
    // what(): "SUBJECT: TEXT (error CODE)", or "SUBJECT: TEXT" when code is 0
    // (a failure found by this layer, not returned by a host call).
    HostError(const std::string& subject, VResult code, const std::string& text);

    VResult code() const { return m_code; }
    // The host's message for the failed call (its last error, else the
    // text of the code), without subject and code.
    const std::string& text() const { return m_text; }

private:
    VResult m_code;
    std::string m_text;
};

// The plug-in returned an image a host cannot read as rows of RGB pixels.
// The capture goes on: the next ReadFrame may return a good one.
class UnusableImage : public HostError {
public:
    using HostError::HostError;
};

// The calling thread's last host error text for the call that returned
// `code`: its last message, else the text of the code.
std::string lastErrorText(VResult code);

} // namespace hostapp
