/*
 * Guards a folder of numbered pictures against mixing runs, and moves finished temporary files to
 * their final names. The flags are first turned into a rule; the rule is then applied to the
 * folder before writing starts, and the number it yields is the offset for the new pictures.
 * During writing, a picture stays under its .part name until a rename publishes it. A leftover
 * .part therefore marks an unfinished picture, which the next folder check may delete but does not
 * count as a number in use.
 */
#include "OutputFolder.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Cli.h"

namespace mxpegcli {

const char* const kOverwriteHelp = "delete the pictures of an earlier run in DIR first";
const char* const kAppendHelp = "number the pictures after those of an earlier run in DIR";

namespace {

namespace fs = std::filesystem;

// frame-NNNNNN.EXT (six or more digits) or the same with ".part": its number.
bool pictureNumber(const std::string& name, long& number) {
    if (name.rfind("frame-", 0) != 0) {
        return false;
    }
    // Index 6 is the first character after "frame-", so i - 6 is the digit count:
    // "frame-000123.jpg" stops at i = 12 with six digits.
    std::size_t i = 6;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
        ++i;
    }
    // Eighteen digits at most keep the value within a 64-bit long. Only the dot is required after
    // them; the extension is not looked at.
    if (i - 6 < 6 || i - 6 > 18 || i >= name.size() || name[i] != '.') {
        return false;
    }
    // Base 10 is explicit because the leading zeros would otherwise select octal; parsing stops at
    // the dot.
    number = std::strtol(name.c_str() + 6, nullptr, 10);
    return true;
}

} // namespace

ExistingPictures existingPicturesOption(const Arguments& arguments) {
    const bool overwrite = arguments.has("overwrite");
    const bool append = arguments.has("append");
    if (overwrite && append) {
        throw UsageError("--overwrite and --append exclude each other");
    }
    return overwrite ? ExistingPictures::Overwrite
                     : (append ? ExistingPictures::Append : ExistingPictures::Refuse);
}

long prepareOutputFolder(const std::string& directory, ExistingPictures rule) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
        throw RuntimeError(directory + ": cannot create directory: " + error.message());
    }
    if (!fs::is_directory(directory, error)) {
        throw RuntimeError(directory + ": not a directory");
    }
    std::vector<fs::path> pictures;
    long highest = 0;
    // A failed open or step ends the loop with error set, and the check behind the loop throws
    // rather than act on a partial list.
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        long number = 0;
        // Only files a run writes count (a link of the user's is never
        // deleted through, nor taken for a picture).
        if (it->is_regular_file(error) && !it->is_symlink(error) && pictureNumber(name, number)) {
            pictures.push_back(it->path());
            // Partial files are collected but do not raise the number: frame-000007.jpg beside
            // frame-000009.jpg.part gives 7.
            const bool partial = name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
            if (!partial && number > highest) {
                highest = number;
            }
        }
    }
    if (error) {
        throw RuntimeError(directory + ": cannot list: " + error.message());
    }
    if (pictures.empty()) {
        return 0;
    }
    switch (rule) {
    case ExistingPictures::Refuse:
        throw RuntimeError(directory + ": holds " + std::to_string(pictures.size()) +
                           (pictures.size() == 1 ? " picture" : " pictures") +
                           " of an earlier run (frame-NNNNNN files); --overwrite deletes them, "
                           "--append numbers the new ones after them");
    case ExistingPictures::Overwrite:
        for (const fs::path& p : pictures) {
            // remove() returns false without an error when the file is already gone, which is fine
            // here; only a real error throws.
            if (!fs::remove(p, error) && error) {
                throw RuntimeError(p.string() + ": cannot delete: " + error.message());
            }
        }
        return 0;
    case ExistingPictures::Append:
        // Leftovers of a killed run are not pictures: they go, the rest stay.
        for (const fs::path& p : pictures) {
            const std::string name = p.filename().string();
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
                fs::remove(p, error);
            }
        }
        return highest;
    }
    return 0;
}

void commitPart(const std::string& path) {
    std::error_code error;
    fs::rename(path + ".part", path, error);
    if (error) {
        throw RuntimeError(path + ": " + error.message());
    }
}

void discardPart(const std::string& path) {
    std::error_code ignored;
    // Runs while writeWhole handles another exception, so a .part that was never created must not
    // raise a second one.
    fs::remove(path + ".part", ignored);
}

} // namespace mxpegcli
