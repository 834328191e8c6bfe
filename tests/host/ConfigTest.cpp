// Paths, file existence and the INI reader on a table of small files.
#include "VCore.h"
#include "support/Scratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

// Exercises the INI reader, path joining and the file-existence check on real files in a scratch
// directory. For the reader, readAll pulls items one at a time until the end of file or the first
// failure and flattens them into one string, so that a table row can state a whole run as text.
// str and text convert between std::string and string handles, and whoever receives a handle
// releases it with VObjectUnref. Reader failures surface through the last-error message, which
// readAll puts at the end of its string.
std::string text(VHandle h) {
    const char* bytes = nullptr;
    size_t length = 0;
    EXPECT_EQ(VStringGetBufferA(h, &length, &bytes), 0);
    // Copies the bytes out, because callers release the handle right after this returns.
    return std::string(bytes, length);
}

VHandle str(const std::string& s) {
    VHandle h = nullptr;
    EXPECT_EQ(VStringCreateFromStrOrCharsA(s.c_str(), static_cast<ptrdiff_t>(s.size()), &h), 0);
    return h;
}

using haldentest::Scratch;

// Reads the whole file and renders its items: "[S" section begins, "]S"
// section ends (with the name the reader reports then), "k=v" key and value
// with the current section's name before it, "." end of file; or "error:"
// and the message of the failing read.
std::string readAll(const std::string& file) {
    VHandle path = str(file);
    VHandle reader = nullptr;
    if (VConfigReaderCreateFromFileN(path, &reader) < 0) {
        // Neither path keeps the file name alive: the reader has to work on after the caller's
        // reference to it is gone.
        VObjectUnref(path);
        return std::string("error:") + VErrorGetLastMessageA();
    }
    VObjectUnref(path);
    std::string out;
    // The bound keeps a reader that never reports the end from hanging the test; the result then
    // lacks its final "." and the comparison fails.
    for (int guard = 0; guard < 1000; ++guard) {
        int32_t kind = 0;
        if (VConfigReaderRead(reader, &kind) < 0) {
            out += std::string("error:") + VErrorGetLastMessageA();
            break;
        }
        // The name is fetched for every kind of item, so it must be available even outside a
        // section, where the table expects it to be empty.
        VHandle section = nullptr;
        EXPECT_EQ(VConfigReaderGetSectionName(reader, &section), 0);
        const std::string name = text(section);
        VObjectUnref(section);
        if (kind == V_CONFIG_ITEM_KEY_VALUE) {
            VHandle key = nullptr, value = nullptr;
            EXPECT_EQ(VConfigReaderGetKey(reader, &key), 0);
            EXPECT_EQ(VConfigReaderGetValue(reader, &value), 0);
            // "Port = 8080" inside [Camera] comes out as "Camera:Port=8080 ". The trailing space
            // separates items; the final "." has none.
            out += name + ":" + text(key) + "=" + text(value) + " ";
            VObjectUnref(key);
            VObjectUnref(value);
        } else if (kind == V_CONFIG_ITEM_SECTION_BEGIN) {
            out += "[" + name + " ";
        } else if (kind == V_CONFIG_ITEM_SECTION_END) {
            out += "]" + name + " ";
        } else if (kind == V_CONFIG_ITEM_END_OF_FILE) {
            out += ".";
            // The end repeats, and there is no key to read.
            EXPECT_EQ(VConfigReaderRead(reader, &kind), 0);
            EXPECT_EQ(kind, V_CONFIG_ITEM_END_OF_FILE);
            VHandle key = nullptr;
            EXPECT_EQ(VConfigReaderGetKey(reader, &key), V_E_INVALID_STATE);
            break;
        } else {
            ADD_FAILURE() << "unknown item kind " << kind;
            break;
        }
    }
    VObjectUnref(reader);
    return out;
}

struct IniCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and consist of
    // letters, digits or underscores.
    const char* name;
    // Ends at the first NUL as a C string, which is why the NUL case has a test of its own below.
    const char* content;
    const char* expected; // "%f" stands for the file's path in error texts
};

class HostIniReader : public testing::TestWithParam<IniCase> {};

TEST_P(HostIniReader, ReportsItems) {
    const Scratch dir;
    const std::string file = dir.write("VdmHalden.ini", GetParam().content);
    std::string expected = GetParam().expected;
    // Only the first "%f" is replaced, since a run stops at its first error and so names the file
    // once at most.
    if (const size_t at = expected.find("%f"); at != std::string::npos) {
        expected.replace(at, 2, file);
    }
    EXPECT_EQ(readAll(file), expected);
}

// A section ends when the next header or the end of the file arrives, so "]Camera" comes before a
// second "[Camera", and sections of the same name are not merged. After an error no "]" follows,
// because readAll stops there.
INSTANTIATE_TEST_SUITE_P(
    Files, HostIniReader,
    testing::Values(
        IniCase{"Empty", "", "."},
        IniCase{"OnlyCommentsAndBlanks", "; one\n# two\n\n   \n\t; three\n", "."},
        IniCase{"TwoSections",
                "[Camera]\nIp=192.0.2.10\nPort = 8080\n[Camera]\n  DisplayName\t=  Gate  \n",
                "[Camera Camera:Ip=192.0.2.10 Camera:Port=8080 ]Camera [Camera "
                "Camera:DisplayName=Gate ]Camera ."},
        IniCase{"CrLfBomAndCase", "\xEF\xBB\xBF[camera]\r\nIP=10.0.0.5\r\n",
                "[camera camera:IP=10.0.0.5 ]camera ."},
        IniCase{"QuotesKeepSpacesNoInlineComments",
                "[S]\nName = \"  two words \"\nIp = 1.2.3.4 ; x\nEmpty =\nq=\"\n",
                "[S S:Name=  two words  S:Ip=1.2.3.4 ; x S:Empty= S:q=\" ]S ."},
        IniCase{"ValueWithEquals", "[S]\nurl=a=b\n", "[S S:url=a=b ]S ."},
        IniCase{"KeysBeforeTheFirstSection", "Ip=1.1.1.1\n[ Cameras ]\nIp=2.2.2.2",
                ":Ip=1.1.1.1 [Cameras Cameras:Ip=2.2.2.2 ]Cameras ."},
        IniCase{"EmptySectionAtTheEnd", "[A]\n[B]\n", "[A ]A [B ]B ."},
        IniCase{"LineWithoutEquals", "[Camera]\nIp=1.2.3.4\njunk line\nPort=1\n",
                "[Camera Camera:Ip=1.2.3.4 error:%f:3: expected '[section]' or 'key = value'"},
        IniCase{"UnclosedSection", "\n[Camera\n", "error:%f:2: a section header must end with ']'"},
        IniCase{"EmptySectionName", "[ ]\n",
                "error:%f:1: a section name must be non-empty and without brackets"},
        IniCase{"EmptyKey", "[S]\n = v\n", "[S error:%f:2: the key before '=' is empty"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostIniReader, NulBytesAreMalformedAndErrorsStick) {
    const Scratch dir;
    // The length 9 counts the NUL; without it the string would end after "a=".
    const std::string file = dir.write("x.ini", std::string("[S]\na=\0b\n", 9));
    EXPECT_EQ(readAll(file), "[S error:" + file + ":2: a NUL byte in the line");

    // readAll stops at the first failure and releases its reader, so a second reader is needed to
    // see what a read after the failure returns.
    VHandle path = str(file);
    VHandle reader = nullptr;
    ASSERT_EQ(VConfigReaderCreateFromFileN(path, &reader), 0);
    int32_t kind = 0;
    ASSERT_EQ(VConfigReaderRead(reader, &kind), 0);
    EXPECT_EQ(VConfigReaderRead(reader, &kind), V_E_FORMAT);
    EXPECT_EQ(VConfigReaderRead(reader, &kind), V_E_FORMAT); // stays failed
    VObjectUnref(reader);
    VObjectUnref(path);
}

TEST(HostIniReader, MissingFileAndDirectory) {
    const Scratch dir;
    // rfind with position 0 yields 0 only when the text starts with the prefix, so the rest of the
    // message is left open.
    EXPECT_EQ(readAll(dir.string() + "/none.ini").rfind("error:Cannot open " + dir.string(), 0),
              0u);
    EXPECT_EQ(readAll(dir.string()).rfind("error:Cannot read " + dir.string(), 0), 0u);
}

TEST(HostFiles, CombineAndExists) {
    const Scratch dir;
    dir.write("VdmHalden.ini", "");
    struct Case {
        std::string directory;
        const wchar_t* name;
        std::string expected;
    };
    // A separator is added only when the directory lacks one, an empty directory yields the bare
    // name, and an absolute name replaces the directory.
    const Case cases[] = {
        {dir.string(), L"VdmHalden.ini", dir.string() + "/VdmHalden.ini"},
        {dir.string() + "/", L"VdmHalden.ini", dir.string() + "/VdmHalden.ini"},
        {"", L"VdmHalden.ini", "VdmHalden.ini"},
        {dir.string(), L"/etc/x.ini", "/etc/x.ini"},
    };
    for (const Case& c : cases) {
        VHandle d = str(c.directory);
        VHandle path = nullptr;
        ASSERT_EQ(VPathCombineP1NW(d, c.name, &path), 0);
        EXPECT_EQ(text(path), c.expected);
        VObjectUnref(path);
        VObjectUnref(d);
    }

    VHandle d = str(dir.string());
    VHandle path = nullptr;
    VBool exists = 0;
    ASSERT_EQ(VPathCombineP1NW(d, L"VdmHalden.ini", &path), 0);
    ASSERT_EQ(VFileExistsN(path, &exists), 0);
    EXPECT_EQ(exists, 1);
    // Released here because the next combine overwrites the variable.
    VObjectUnref(path);
    ASSERT_EQ(VPathCombineP1NW(d, L"Other.ini", &path), 0);
    ASSERT_EQ(VFileExistsN(path, &exists), 0);
    EXPECT_EQ(exists, 0);
    VObjectUnref(path);
    ASSERT_EQ(VFileExistsN(d, &exists), 0);
    EXPECT_EQ(exists, 0); // a directory is not a file
    VObjectUnref(d);
}

} // namespace
