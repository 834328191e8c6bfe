#pragma once

// The output folder of the picture commands (demo, capture, decode, tojpeg)
// and the rule that keeps runs apart: a folder that already holds a picture
// sequence (frame-NNNNNN.EXT, or a NAME.part left by a killed run) is refused,
// so that a second run never mixes its pictures with an older, longer one.
// --overwrite deletes that sequence first; --append numbers the new pictures
// after its highest number. Other files in the folder are left alone (the
// default folder of decode is the current directory).

#include <string>

namespace mxpegcli {

class Arguments;

enum class ExistingPictures { Refuse, Overwrite, Append };

// --overwrite, --append or neither; both are a UsageError.
ExistingPictures existingPicturesOption(const Arguments& arguments);

// Creates the folder when missing and applies the rule. Returns the number
// to add to the pictures' own numbers (the highest existing one for Append,
// else 0). RuntimeError naming the folder when it refuses or cannot clean.
long prepareOutputFolder(const std::string& directory, ExistingPictures rule);

// The options' help lines, shared by the picture commands.
extern const char* const kOverwriteHelp;
extern const char* const kAppendHelp;

// Writes a file complete or not at all: the content goes to PATH.part, which
// is renamed to PATH when `write` returned; a throwing `write` (or a failed
// rename) removes PATH.part. So a failure never leaves a partial file, and
// Ctrl-C (taken between files) never does either.
template <class Write>
void writeWhole(const std::string& path, Write&& write);

void commitPart(const std::string& path);  // PATH.part -> PATH, RuntimeError on failure
void discardPart(const std::string& path); // removes PATH.part, never throws

template <class Write>
void writeWhole(const std::string& path, Write&& write) {
    try {
        write(path + ".part");
        commitPart(path);
    } catch (...) {
        discardPart(path);
        throw;
    }
}

} // namespace mxpegcli
